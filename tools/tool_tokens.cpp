// tavrel-tool sub-commands of token counting and templating.
#include <stdexcept>

#include "libs/util/tokens/count_tokens.h"
#include "libs/util/templating/templating.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

// Required members go through here: an absent key, a null and a non-string value all throw with
// the member's name in the message, while an empty string passes.
std::string text_member(const boost::json::object& input, const char* name) {
  const auto* v = input.if_contains(name);
  if (!v || !v->is_string()) throw std::runtime_error(std::string("\"") + name + "\" must be a text");
  return std::string(v->get_string());
}

const ToolCommand count_tokens_command(
    "count-tokens", R"({"model": text, "text": text or null} -> {"count": integer})",
    [](const boost::json::object& input) -> boost::json::value {
      std::string model = text_member(input, "model");
      // A null text counts 0, as count_tokens has it.
      const auto* text = input.if_contains("text");
      // Only an explicit null gets here. With {"model": "m"} the pointer is null, so control falls
      // through to text_member, which throws instead of counting 0.
      if (text && text->is_null()) return boost::json::object{{"count", count_tokens(model, std::nullopt)}};
      return boost::json::object{{"count", count_tokens(model, text_member(input, "text"))}};
    });

// Just "template" is read from the input; other members are ignored, so a line cannot supply
// values for the template.
const ToolCommand render_command("render", R"({"template": text} -> {"text": rendered text})",
                                 [](const boost::json::object& input) -> boost::json::value {
                                   return boost::json::object{
                                       {"text", render_templated_string(text_member(input, "template"))}};
                                 });

}  // namespace
}  // namespace tavrel::tool
