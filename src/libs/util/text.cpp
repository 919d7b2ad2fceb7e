/*
 * Checks, measures, slices, converts and splits UTF-8 text. Validation stands alone and rejects
 * damaged input, while the code point functions accept it: they step through seq_len, which counts
 * a malformed byte as one unit, so counting, slicing and conversion to UTF-32 agree on positions.
 * Slices and split results are views into the caller's text and stay usable only as long as that
 * text does.
 */
#include "libs/util/text.h"

#include <cstdint>
#include <cstring>

namespace tavrel {
namespace {

// Length in bytes of the well-formed UTF-8 sequence at s[i], or 1 for a
// malformed byte.
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                                                            : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
  // A sequence cut off by the end of the text counts as malformed, which keeps the reads below in
  // range.
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// n must be what seq_len returned for i, since the continuation bytes are read unchecked. The mask
// keeps the lead byte's payload and each further byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29
// = 0xE9. A lone byte of 0x80 or more becomes U+FFFD.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0 < 0x80 ? b0 : 0xFFFD;
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Length in bytes of a line boundary starting at s[i], or 0.
std::size_t boundary_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
    // U+0085 is C2 85 in UTF-8; U+2028 and U+2029, tested next, are E2 80 A8 and E2 80 A9.
    case 0xC2: return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      return (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
                 ? 3 : 0;
    default: return 0;
  }
}

// Text after the last boundary forms a line, but a boundary at the very end adds no empty one:
// "a\r\nb\n" gives "a" and "b", or "a\r\n" and "b\n" with keepends. Empty text gives no lines.
template <bool keepends>
std::vector<std::string_view> lines_impl(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t b = boundary_len(s, i);
    if (b == 0) {
      // Stepping by bytes is enough, because no byte that boundary_len looks for first can be a
      // continuation byte.
      ++i;
      continue;
    }
    out.push_back(s.substr(start, (keepends ? i + b : i) - start));
    i += b;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t v;
      // memcpy allows any alignment; the mask then tests the top bit of each byte, which ASCII
      // leaves clear.
      std::memcpy(&v, s.data() + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;       // overlong
      else if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // F0 followed by less than 0x90 would be overlong, and F4 followed by more than 0x8F would
      // pass U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      else if (b0 == 0xF4) hi = 0x8F;
    } else return false;
    if (i + len > n) return false;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::size_t cp_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : seq_len(s, i);
    ++n;
  }
  return n;
}

// An index past the end gives s.size(), which is still a valid slice position.
std::size_t cp_to_byte(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : seq_len(s, i);
  }
  return i;
}

// An end before start gives an empty view. The second search begins at b0, so the prefix is not
// walked twice: for "aéb" with 1 and 2, b0 is 1, b1 is 1 + 2 = 3 and the view is "é".
std::string_view cp_substr(std::string_view s, std::size_t start, std::size_t end) {
  if (end < start) end = start;
  std::size_t b0 = cp_to_byte(s, start);
  std::size_t b1 = b0 + cp_to_byte(s.substr(b0), end - start);
  return s.substr(b0, b1 - b0);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    out.push_back(decode_at(s, i, n));
    i += n;
  }
  return out;
}

// The branches hold 7, 11, 16 and 21 payload bits; U+20AC falls in the third and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) { return lines_impl<false>(s); }
std::vector<std::string_view> split_lines_keepends(std::string_view s) { return lines_impl<true>(s); }

// Only LF splits here; a CR stays in its piece. There is one piece more than there are LFs, so
// "a\n" gives "a" and "", and empty text gives one empty piece.
std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

template <class Parts>
static std::string join_impl(const Parts& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) { return join_impl(parts, sep); }
std::string join(const std::vector<std::string>& parts, std::string_view sep) { return join_impl(parts, sep); }

}  // namespace tavrel
