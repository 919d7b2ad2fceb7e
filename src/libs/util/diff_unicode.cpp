/*
 * Converts text between UTF-8 bytes and 32-bit code points, and trims whitespace in both forms.
 * The decoder and the UTF-8 trims share sequence_length as their test of a well-formed sequence,
 * and both kinds of trim share is_python_space, so they agree on what whitespace is. A malformed
 * byte becomes U+FFFD when decoding but simply ends a trim. No state is kept between calls, and
 * the trims return views into the caller's text, which must outlive them.
 */
#include "libs/util/diff_unicode.h"

#include <cstdint>

namespace tavrel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], or 0 when malformed.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  // Needs i < s.size(). On a result of 0, cp may be unset or half built, so read it only after a
  // nonzero length.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  // Surrogates are refused too, so ED A0 80 (U+D800) returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void decode_utf8_into(std::string_view utf8, std::u32string& out) {
  // At most one code point per byte: size for that, write in place, trim.
  out.resize(utf8.size());
  char32_t* const dst = out.data();
  std::size_t i = 0, o = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    // ASCII runs dominate source code; take them without the general decoder.
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      dst[o++] = b;
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = sequence_length(utf8, i, cp);
    if (len == 0) {
      dst[o++] = kReplacement;
      // Only one byte is skipped, so decoding resumes at the next one: E2 82 41 gives U+FFFD,
      // U+FFFD, "A".
      ++i;
    } else {
      dst[o++] = cp;
      i += len;
    }
  }
  out.resize(o);
}

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  decode_utf8_into(utf8, out);
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_code_point(out, c);
  return out;
}

bool is_python_space(char32_t c) {
  // 0x1C to 0x1F count as whitespace here, unlike in C's isspace.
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
    char32_t cp;
    std::size_t len = sequence_length(s, i, cp);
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
    char32_t cp;
    const std::size_t len = sequence_length(s, start, cp);
    // The sequence must fill the whole gap up to end. With E3 80 80 80, start goes back to 0 and
    // the length is 3, not 4, so the stray last byte stops the trim.
    if (len != end - start || !is_python_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip_utf8(std::string_view s) { return rstrip_utf8(lstrip_utf8(s)); }

}  // namespace tavrel
