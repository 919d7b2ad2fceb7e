#pragma once
// JSON as small models write it in a reply: trailing commas, single quotes,
// Python's True/False/None, raw line breaks inside strings, comments, and a
// stray closing brace after the value. Strict JSON is read first; the repairs
// are tried only when it fails, so valid JSON is never changed.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::tool_calls {

// The value, or nullopt with `error` saying in plain words why the text could
// not be read (about the text as written, before any repair). Nesting is
// bounded (64 levels).
std::optional<boost::json::value> parse_lenient_json(std::string_view text, std::string& error);

}  // namespace tavrel::tool_calls
