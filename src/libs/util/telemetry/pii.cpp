/*
 * Replaces whatever a shared table of patterns matches in text with the table's placeholders, for
 * single strings and throughout nested JSON values. CommonRegex uses the same table to collect the
 * matches instead, running every pattern once at construction and keeping the results by key. Both
 * ways first turn the text into valid UTF-8, which the decoding helpers here rely on.
 */
#include "libs/util/telemetry/pii.h"

#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "libs/util/text/json_writer.h"
#include "libs/util/telemetry/pii_regex.h"
#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"

namespace tavrel {

namespace {

std::string python_str(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return v.get_bool() ? "True" : "False";
    case boost::json::kind::null: return "None";
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      std::string out;
      append_python_float(out, v.get_double());
      return out;
    }
    default: return to_json_text(v);  // not reached: strings, arrays, objects are handled apart
  }
}

// i must be at the first byte of a complete UTF-8 sequence, as nothing is checked here. For C3 A9,
// n is 2, the mask 1F leaves 3, and adding the low six bits of A9 gives E9.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string python_strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, begin, cp);
    if (!is_python_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character, since a space may
    // take several bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode(s, start, cp);
    if (!is_python_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

const PiiPattern& pattern_by_key(std::string_view key) {
  for (const auto& p : pii_patterns())
    if (p.key == key) return p;
  throw std::out_of_range("no scrubbing pattern named " + std::string(key));
}

}  // namespace

std::string clean_pii_from_str(std::string_view text) {
  std::string current = utf8_with_replacements(text);
  // Replacements only take digits away, so what holds for the text now is an
  // upper bound for every later pattern.
  bool ascii_digit = false, non_ascii = false;
  // Bytes beyond ASCII are not decoded, so they count as possible digits: "héllo" skips the
  // patterns that need an ASCII digit but still runs those that accept any digit.
  for (char c : current) {
    ascii_digit |= c >= '0' && c <= '9';
    non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  for (const auto& p : pii_patterns()) {
    if (p.needs == PiiNeeds::ascii_digit && !ascii_digit) continue;
    if (p.needs == PiiNeeds::any_digit && !ascii_digit && !non_ascii) continue;
    // Replacing valid UTF-8 with ASCII placeholders keeps it valid.
    p.regex->substitute_in_place(current, p.placeholder, true);
  }
  return current;
}

boost::json::value clean_pii_from_any(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return boost::json::string(clean_pii_from_str(std::string_view(s.data(), s.size())));
    }
    case boost::json::kind::object: {
      boost::json::object out;
      // Keys are copied as they are; only the values are processed.
      for (const auto& [k, v] : value.get_object()) out[k] = clean_pii_from_any(v);
      return out;
    }
    case boost::json::kind::array: {
      boost::json::array out;
      for (const auto& v : value.get_array()) out.push_back(clean_pii_from_any(v));
      return out;
    }
    default: {
      std::string text = python_str(value);
      std::string cleaned = clean_pii_from_str(text);
      // A scalar keeps its type unless a pattern changed its text. A number that matched comes
      // back as a string holding the placeholder, while an unmatched one stays a number.
      if (cleaned != text) return boost::json::string(cleaned);
      return value;
    }
  }
}

CommonRegex::CommonRegex(std::string text) : text_(std::move(text)) {
  for (const auto& p : pii_patterns()) {
    // Empty text still gets an empty list under each key, so held() throws only for a key that is
    // not in the table.
    held_[std::string(p.key)] = text_.empty() ? std::vector<std::string>{} : find(p.key, text_);
  }
}

std::vector<std::string> CommonRegex::find(std::string_view key, std::string_view text) const {
  const PiiPattern& p = pattern_by_key(key);
  std::string valid = utf8_with_replacements(text);
  std::vector<std::string> out;
  // The offsets refer to valid, which may differ in length from text, so the pieces must be cut
  // from valid.
  for (auto [b, e] : p.regex->find_all(valid)) out.push_back(python_strip(std::string_view(valid).substr(b, e - b)));
  return out;
}

// The reference points into this object and must not outlive it.
const std::vector<std::string>& CommonRegex::held(std::string_view key) const {
  auto it = held_.find(key);
  if (it == held_.end()) throw std::out_of_range("no scrubbing pattern named " + std::string(key));
  return it->second;
}

// Created at load time so that the patterns are compiled before first use.
const CommonRegex pii_parser;

}  // namespace tavrel
