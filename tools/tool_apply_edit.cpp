// tavrel-tool apply-edit: the search-and-replace edit matcher, one edit per
// line, so that its benchmark (and anyone checking an edit a model wrote) can
// drive it from any language.

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "libs/util/diff/edit_matcher.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

std::string_view apply_edit_text(const boost::json::object& input, std::string_view name) {
  const boost::json::value* v = input.if_contains(name);
  if (!v || !v->is_string()) throw std::invalid_argument("\"" + std::string(name) + "\" must be a text");
  return {v->get_string().data(), v->get_string().size()};
}

boost::json::value apply_edit(const boost::json::object& input) {
  const TextEditOutcome out = apply_text_edit(apply_edit_text(input, "text"), apply_edit_text(input, "old_text"),
                                              apply_edit_text(input, "new_text"));
  if (!out.applied) return boost::json::object{{"error", out.error}};
  return boost::json::object{{"text", out.text}};
}

const ToolCommand apply_edit_command(
    "apply-edit", "{\"text\", \"old_text\", \"new_text\"} -> {\"text\": result} or {\"error\": message}", apply_edit);

}  // namespace
}  // namespace tavrel::tool
