#include "libs/util/text/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// true for bytes that Python's ensure_ascii output keeps as they are.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain_table();

char* put_u_escape(char* p, unsigned cp) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(cp >> 12) & 0xF];
  p[3] = kHex[(cp >> 8) & 0xF];
  p[4] = kHex[(cp >> 4) & 0xF];
  p[5] = kHex[cp & 0xF];
  return p + 6;
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i. A malformed sequence yields U+FFFD and skips one byte.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return ((b0 & 0x1F) << 6) | c1;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      unsigned cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (cp >= 0x800) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      unsigned cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  i += 1;
  return 0xFFFD;
}


// Escapes of the ASCII bytes that need one: length and text.
struct AsciiEscape {
  unsigned char length;
  char text[7];
};
constexpr std::array<AsciiEscape, 128> make_ascii_escapes() {
  std::array<AsciiEscape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    AsciiEscape e{6, {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF], 0}};
    t[c] = e;
  }
  auto two = [&](char c, char letter) { t[static_cast<unsigned char>(c)] = AsciiEscape{2, {'\\', letter}}; };
  two('"', '"');
  two('\\', '\\');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('\b', 'b');
  two('\f', 'f');
  return t;
}
constexpr auto kAsciiEscapes = make_ascii_escapes();

// Writes the escape of the special byte (or UTF-8 sequence) at s[i] and
// returns how many input bytes it took; `p` moves past the output.
inline std::size_t escape_at(char*& p, std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const AsciiEscape& e = kAsciiEscapes[c];
    std::memcpy(p, e.text, 6);  // fixed size: one move; the length says what counts
    p += e.length;
    return 1;
  }
  // Two- and three-byte sequences, the common ones, decoded in place.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c1 & 0xC0) == 0x80) {
      p = put_u_escape(p, ((c & 0x1Fu) << 6) | (c1 & 0x3Fu));
      return 2;
    }
  }
  std::size_t next = i;
  unsigned cp = decode_utf8(s, next);
  if (cp >= 0x10000) {
    cp -= 0x10000;
    p = put_u_escape(p, 0xD800 + (cp >> 10));
    p = put_u_escape(p, 0xDC00 + (cp & 0x3FF));
  } else {
    p = put_u_escape(p, cp);
  }
  return next - i;
}

}  // namespace

char* write_json_string(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time. A block without special bytes is copied whole;
  // otherwise its special bytes are taken from the mask one after the other,
  // without loading the block again. The room of six output bytes per input
  // byte covers the 16-byte stores.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                del = _mm_set1_epi8(0x7f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    // Signed bytes below 0x20 are the control characters and every non-ASCII byte.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      i += 16;
      p += 16;
      continue;
    }
    const std::size_t block = i, block_end = i + 16;
    std::size_t pos = i;   // next input byte not yet accounted for in the output
    bool in_place = true;  // s[pos, pos + 16) is already stored at p
    while (mask) {
      std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (at < pos) continue;  // inside a sequence already written
      if (in_place) {
        p += at - pos;
      } else {
        for (; pos < at; ++pos) *p++ = s[pos];
      }
      pos = at + escape_at(p, s, at);
      // Store the next 16 bytes ahead, so the plain bytes up to the next
      // special one need no copy of their own.
      in_place = pos + 16 <= n;
      if (in_place) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos)));
    }
    if (pos < block_end) {
      if (in_place) {
        p += block_end - pos;
      } else {
        for (; pos < block_end; ++pos) *p++ = s[pos];
      }
      pos = block_end;
    }
    i = pos;
  }
#endif
  while (i < n) {
    std::size_t start = i;
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    std::memcpy(p, s.data() + start, i - start);
    p += i - start;
    if (i < n) i += escape_at(p, s, i);
  }
  *p++ = '"';
  return p;
}

void append_json_string(std::string& out, std::string_view s) {
  std::size_t len = out.size();
  out.resize(len + 6 * s.size() + 2);
  char* end = write_json_string(out.data() + len, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_python_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Infinity" : "Infinity");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, then laid out as Python's repr does:
  // positional for exponents -4 <= e < 16, otherwise d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (negative) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (exp + 1 >= nd) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
  }
}

void JsonWriter::grow(std::size_t n) {
  // Sized ahead geometrically; the zero fill of resize is paid once per byte.
  std::size_t want = std::max(len_ + n, out_.size() * 2);
  out_.resize(std::max<std::size_t>(want, 256));
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_separator_) {
    put(", ");
  }
}

void JsonWriter::null() {
  before_value();
  put("null");
  need_separator_ = true;
}

void JsonWriter::boolean(bool v) {
  before_value();
  put(v ? "true" : "false");
  need_separator_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  before_value();
  char* p = reserve(24);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  need_separator_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char* p = reserve(24);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  need_separator_ = true;
}

void JsonWriter::number(double v) {
  before_value();
  std::string text;
  append_python_float(text, v);
  put(text);
  need_separator_ = true;
}

void JsonWriter::string(std::string_view utf8) {
  before_value();
  char* p = reserve(6 * utf8.size() + 2);
  len_ = static_cast<std::size_t>(write_json_string(p, utf8) - out_.data());
  need_separator_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  put('{');
  need_separator_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (need_separator_) put(", ");
  char* p = reserve(6 * name.size() + 4);
  len_ = static_cast<std::size_t>(write_json_string(p, name) - out_.data());
  put(": ");
  after_key_ = true;
  need_separator_ = false;
}

void JsonWriter::end_object() {
  put('}');
  need_separator_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  put('[');
  need_separator_ = false;
}

void JsonWriter::end_array() {
  put(']');
  need_separator_ = true;
}

void JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(v.get_bool()); break;
    case boost::json::kind::int64: integer(v.get_int64()); break;
    case boost::json::kind::uint64: unsigned_integer(v.get_uint64()); break;
    case boost::json::kind::double_: number(v.get_double()); break;
    case boost::json::kind::string: string(v.get_string()); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) {
        key(kv.key());
        value(kv.value());
      }
      end_object();
      break;
  }
}

std::string to_json_text(const boost::json::value& v) {
  std::string out;
  {
    JsonWriter w(out);
    w.value(v);
  }
  return out;
}

}  // namespace tavrel
