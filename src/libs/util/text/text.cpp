/*
 * Decodes, repairs, encodes and cuts UTF-8 text in forward scans that keep no state between calls.
 * Counting, slicing and decoding step with utf8_sequence_at and move one byte when it fails, so
 * their indexes agree even on malformed text. utf8_with_replacements steps by maximal ill-formed
 * subparts instead, so its result can hold fewer code points than cp_length counts in its input.
 * The line cutters and cp_substr return views into the caller's text, which must outlive them.
 */
#include "libs/util/text/text.h"

#include <cstdint>
#include <cstring>

namespace tavrel {

// Needs i < s.size(), as the first byte is read unchecked. On failure `cp` may hold a partial
// value, so it counts only when the result is nonzero.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  // Smallest code point that needs this many bytes; a lower result is overlong, as with C0 80,
  // which yields 0 where min is 0x80.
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
    // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Bytes taken by the code point at s[i]: a malformed byte counts alone.
std::size_t seq_len(std::string_view s, std::size_t i) {
  char32_t cp;
  std::size_t n = utf8_sequence_at(s, i, cp);
  return n == 0 ? 1 : n;
}

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length
// of its maximal ill-formed subpart.
std::size_t maximal_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone, which is enough to exclude overlong forms (E0,
  // F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The text ends inside a sequence that was good so far, so its k bytes form one bad unit: a
      // final F0 9F 98 gives 3.
      bad = k;
      return 0;
    }
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) {
      // The offending byte is left out because it may start a character itself: E2 82 41 gives 2,
      // and 41 is read next.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Length in bytes of a line boundary starting at s[i], or 0.
std::size_t boundary_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
    case 0xC2: return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      return (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
                 ? 3 : 0;
    default: return 0;
  }
}

template <bool keepends>
std::vector<std::string_view> lines_impl(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t b = boundary_len(s, i);
    if (b == 0) {
      // Stepping by single bytes cannot find a false boundary inside a character, since no byte
      // that boundary_len accepts as a start is a continuation byte.
      ++i;
      continue;
    }
    out.push_back(s.substr(start, (keepends ? i + b : i) - start));
    i += b;
    start = i;
  }
  // After a final boundary start equals s.size(), so "a\n" gives one line, while "a\n\nb" gives
  // three, the middle one empty.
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
      std::memcpy(&v, s.data() + i, 8);
      // Tests the top bit of all eight bytes at once, whatever the byte order; a single non-ASCII
      // byte sends the scan to the bytewise path below.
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

std::size_t cp_to_byte(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : seq_len(s, i);
  }
  return i;
}

std::string_view cp_substr(std::string_view s, std::size_t start, std::size_t end) {
  // A reversed range becomes empty; without this, end - start would wrap to a huge count.
  if (end < start) end = start;
  std::size_t b0 = cp_to_byte(s, start);
  // Counts on from b0 so the prefix is not scanned twice: for "aéb" with start 1 and end 2, b0 is
  // 1 and b1 is 3.
  std::size_t b1 = b0 + cp_to_byte(s.substr(b0), end - start);
  return s.substr(b0, b1 - b0);
}

void decode_utf8_into(std::string_view utf8, std::u32string& out) {
  // At most one code point per byte: size for that, write in place, trim.
  out.resize(utf8.size());
  // Stays valid until the final resize; o never overtakes i, so writes remain within the buffer.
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
    const std::size_t len = utf8_sequence_at(utf8, i, cp);
    if (len == 0) {
      dst[o++] = kReplacement;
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

std::string utf8_with_replacements(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = maximal_sequence(s, i, bad);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// `cp` must be a valid scalar value, since nothing is checked here. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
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

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) { return lines_impl<false>(s); }
std::vector<std::string_view> split_lines_keepends(std::string_view s) { return lines_impl<true>(s); }

std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // Added unconditionally, so an empty text gives one empty piece and "a\n" gives "a" and an empty
  // piece.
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
