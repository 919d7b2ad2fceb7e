// tavrel-tool scrub: {"text": text} -> {"text": cleaned text}, the telemetry
// scrubber driven line by line so that it can be compared with Python's re.
// With "only": <pattern key>, just that pattern of the table is applied.

#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "libs/util/telemetry/pii.h"
#include "libs/util/telemetry/pii_regex.h"
#include "libs/util/text/text.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

boost::json::value scrub(const boost::json::object& input) {
  const boost::json::value* text = input.if_contains("text");
  if (!text || !text->is_string()) throw std::invalid_argument("\"text\" must be a string");
  const auto& s = text->get_string();
  std::string_view view(s.data(), s.size());
  const boost::json::value* only = input.if_contains("only");
  if (!only) return boost::json::object{{"text", clean_pii_from_str(view)}};
  if (!only->is_string()) throw std::invalid_argument("\"only\" must be a pattern key");
  for (const PiiPattern& p : pii_patterns()) {
    if (p.key == std::string_view(only->get_string().data(), only->get_string().size()))
      return boost::json::object{{"text", p.regex->substitute(utf8_with_replacements(view), p.placeholder)}};
  }
  throw std::invalid_argument("no scrubbing pattern named " + std::string(only->get_string()));
}

const ToolCommand kScrub("scrub", "{\"text\": text} -> {\"text\": text with personal data replaced}", scrub);

}  // namespace
}  // namespace tavrel::tool
