// tavrel-tool opcodes / ratio / ndiff / diff2: the sequence matcher and the
// edits computed from it, driven line by line so that their answers can be
// checked against a reference and timed.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "libs/util/diff/diff.h"
#include "libs/util/diff/diff_ndiff.h"
#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

namespace json = boost::json;

// The result is a view into input, not a copy, so it is valid only while that object lives and is
// unchanged; the handlers use it within one call. The exception for a missing or non-string member
// becomes an "error" answer in the tool's main loop, which goes on to the next line.
std::string_view text_member(const json::object& input, std::string_view name) {
  const json::value* v = input.if_contains(name);
  if (!v || !v->is_string()) throw std::invalid_argument("\"" + std::string(name) + "\" must be a string");
  const json::string& s = v->get_string();
  return {s.data(), s.size()};
}

// Views into input again, under the same lifetime rule. An empty array is accepted and gives no
// lines, while one non-string element rejects the whole request.
std::vector<std::string_view> lines_member(const json::object& input, std::string_view name) {
  const json::value* v = input.if_contains(name);
  if (!v || !v->is_array())
    throw std::invalid_argument("\"" + std::string(name) + "\" must be an array of strings");
  std::vector<std::string_view> out;
  out.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) throw std::invalid_argument("\"" + std::string(name) + "\" must be an array of strings");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return out;
}

// Constructing this object at namespace scope is what registers the command, so it is in the table
// before main looks it up. The same holds for the commands below.
const ToolCommand opcodes_command(
    "opcodes", "{\"a\": text, \"b\": text} -> {\"opcodes\": [[tag, i1, i2, j1, j2], ...]} (code points)",
    [](const json::object& input) -> json::value {
      // Decoded to UTF-32 so that the indices count code points and not bytes: in "éa" the "a" is
      // at index 1, though its UTF-8 byte offset is 2.
      const std::u32string a = decode_utf8(text_member(input, "a"));
      const std::u32string b = decode_utf8(text_member(input, "b"));
      json::array ops;
      for (const Opcode& op : opcodes_of(a, b)) {
        ops.push_back(json::array{json::string(tag_name(op.tag)), op.i1, op.i2, op.j1, op.j2});
      }
      return json::object{{"opcodes", std::move(ops)}};
    });

const ToolCommand ratio_command(
    "ratio", "{\"a\": text, \"b\": text} -> {\"ratio\": number}", [](const json::object& input) -> json::value {
      // The texts go in as UTF-8 with no decoding step here. The order in which the two arguments
      // are evaluated is unspecified, so if both are missing the error may name either.
      return json::object{{"ratio", ratio_of_utf8(text_member(input, "a"), text_member(input, "b"))}};
    });

const ToolCommand ndiff_command(
    "ndiff", "{\"a\": [lines], \"b\": [lines]} -> {\"lines\": [text, ...]}",
    [](const json::object& input) -> json::value {
      // a and b refer to strings inside input, which outlives the listing made from them.
      const auto a = lines_member(input, "a");
      const auto b = lines_member(input, "b");
      json::array lines;
      const NdiffListing listing = ndiff_listing(a, b);
      // Each line is copied into a JSON string, so the answer does not depend on the listing after
      // the handler returns.
      for (std::size_t i = 0; i < listing.size(); ++i) lines.emplace_back(json::string(listing[i]));
      return json::object{{"lines", std::move(lines)}};
    });

const ToolCommand diff2_command(
    "diff2", "{\"filepath\": text, \"original\": text, \"updated\": text} -> {\"edits\": [FileEdit, ...]}",
    [](const json::object& input) -> json::value {
      const std::string filepath(text_member(input, "filepath"));
      json::array edits;
      for (const FileEditPtr& e : calculate_diff2(filepath, text_member(input, "original"), text_member(input, "updated")))
        edits.push_back(e->to_json());
      return json::object{{"edits", std::move(edits)}};
    });

}  // namespace
}  // namespace tavrel::tool
