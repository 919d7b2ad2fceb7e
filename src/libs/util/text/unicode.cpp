/*
 * Trims whitespace by moving one end of a view inward at a time, so results point into the
 * caller's text and nothing is copied. The UTF-8 versions decode through utf8_sequence_at and stop
 * at a malformed sequence, which therefore stays in the result.
 */
#include "libs/util/text/unicode.h"

#include <cstdint>

namespace tavrel {

bool is_python_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view lstrip(std::u32string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_python_space(s[i])) ++i;
  return s.substr(i);
}

std::u32string_view rstrip(std::u32string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_python_space(s[n - 1])) --n;
  return s.substr(0, n);
}

std::u32string_view strip(std::u32string_view s) { return rstrip(lstrip(s)); }

std::string_view lstrip_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence_at(s, i, cp);
    if (len == 0 || !is_python_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip_utf8(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t len = utf8_sequence_at(s, start, cp);
    // The decoded length must reach `end` exactly: for a trailing 20 80 the step back lands on 20,
    // whose length 1 is not 2, so the stray byte ends the trim.
    if (len != end - start || !is_python_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip_utf8(std::string_view s) { return rstrip_utf8(lstrip_utf8(s)); }

}  // namespace tavrel
