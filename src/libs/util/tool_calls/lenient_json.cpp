/*
 * Reads one JSON value out of loosely written text in at most two passes. The first hands the text
 * to Boost.JSON as it stands, with comments and trailing commas allowed; if that fails, the text
 * is rewritten character by character and parsed again. When both fail, the caller gets the error
 * and position of the first pass, because offsets into the rewritten text need not match the
 * input.
 */
#include "libs/util/tool_calls/lenient_json.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include <cctype>

namespace tavrel::tool_calls {
namespace {

namespace json = boost::json;

json::parse_options lenient_options() {
  json::parse_options opts;
  opts.max_depth = 64;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  return opts;
}

// One complete value, then nothing but white space and stray closing braces
// or brackets (a model closing the object once too often).
std::optional<json::value> parse_one(std::string_view text, std::string& error, std::size_t& error_at) {
  json::stream_parser p({}, lenient_options());
  boost::system::error_code ec;
  const std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so the parser must be told that the input has
  // ended. This also turns a value cut short into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    error = ec.message();
    error_at = used;
    return std::nullopt;
  }
  // For {"a":1}} the parser stops after 7 characters, and the extra brace at index 7 is passed
  // over.
  for (std::size_t i = used; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '}' && c != ']') {
      error = "unexpected text after the JSON value";
      error_at = i;
      return std::nullopt;
    }
  }
  return p.release();
}

// Matches whole words only, so neither "Trueish" nor "isTrue" counts as True. `i` must not exceed
// s.size(), or substr throws.
bool word_at(std::string_view s, std::size_t i, std::string_view w) {
  if (s.substr(i, w.size()) != w) return false;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (i > 0 && ident(s[i - 1])) return false;
  return i + w.size() >= s.size() || !ident(s[i + w.size()]);
}

// Single-quoted strings made double-quoted, raw control characters in
// strings escaped, Python's literals made JSON's.
std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  char quote = 0;  // the quote of the string we are in
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // An escape is copied as a pair, so an escaped quote does not end the string. In a
      // single-quoted string \' loses its backslash, as JSON has no such escape.
      if (c == '\\' && i + 1 < s.size()) {
        const char next = s[i + 1];
        if (quote == '\'' && next == '\'') out += '\'';
        else {
          out += c;
          out += next;
        }
        ++i;
      } else if (c == quote) {
        out += '"';
        quote = 0;
      } else if (c == '"') {
        out += "\\\"";  // only reached inside a single-quoted string
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += '"';
    } else if (word_at(s, i, "True")) {
      out += "true";
      // The loop's own ++i steps over the fourth letter.
      i += 3;
    } else if (word_at(s, i, "False")) {
      out += "false";
      i += 4;
    } else if (word_at(s, i, "None")) {
      out += "null";
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<json::value> parse_lenient_json(std::string_view text, std::string& error) {
  std::size_t at = 0;
  std::string first_error;
  if (auto v = parse_one(text, first_error, at)) return v;
  // Kept apart because the second pass may overwrite `at`.
  const std::size_t first_at = at;
  std::string ignored;
  if (auto v = parse_one(repaired(text), ignored, at)) return v;
  error = first_error + " at character " + std::to_string(first_at + 1);
  return std::nullopt;
}

}  // namespace tavrel::tool_calls
