/*
 * Writes JSON text laid out as Python's json.dumps does by default: ASCII only, ", " and ": " as
 * separators, and floats as repr prints them. JsonWriter appends to the caller's string and places
 * commas with two flags instead of a stack: need_separator_ says that a finished item precedes,
 * after_key_ that a key awaits its value. Nesting is not checked, so callers must pair each begin
 * with its end and call key() before each member's value. value() walks a parsed tree through
 * these same calls.
 */
#include "libs/util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

void append_u_escape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                 kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i. A malformed sequence yields U+FFFD and skips one byte.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or -1 if it is past the end or not a
  // continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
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
      // Rejects overlong forms: E0 80 AF would give 0x2F, which fits in one byte. The valid E2 82
      // AC gives 0x20AC.
      if (cp >= 0x800) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      unsigned cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      // The upper bound matters for lead byte F4, which can reach past 0x10FFFF.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  // Only the bad lead byte is consumed, so a character after a cut-off sequence survives: C3
  // followed by "A" gives U+FFFD, then "A".
  i += 1;
  return 0xFFFD;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    // Runs of plain bytes are copied in one append; only the byte that stopped the run needs a
    // closer look.
    if (i > start) out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: append_u_escape(out, c); break;
      }
      continue;
    }
    unsigned cp = decode_utf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

void append_python_float(std::string& out, double v) {
  if (std::isnan(v)) {
    // NaN and the infinities are not standard JSON, but Python's json module writes and reads
    // these words.
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Infinity" : "Infinity");
    return;
  }
  if (v == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells them apart.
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
  // The digits are gathered without their point: "1.25e+01" gives "125". With a single digit, as
  // in "5e-07", the "e" is at index 1 and there is no fraction to add.
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (negative) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    // 1.5e-04 has digits "15" and exp -4: "0.", three zeros and "15" make 0.00015.
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (exp + 1 >= nd) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      out.append(".0");
    } else {
      // 1.25e+01 is split after exp + 1 = 2 digits, giving 12.5.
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
    // Python pads the exponent to at least two digits, as in 1e-07.
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
  }
}

// Runs ahead of every value, containers included. A value right after its key takes no comma,
// since key() has already written the one before the member.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_separator_) {
    out_.append(", ");
  }
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
  need_separator_ = true;
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  need_separator_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  before_value();
  // 24 bytes hold the longest result, the 20 characters of -9223372036854775808.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_separator_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_separator_ = true;
}

void JsonWriter::number(double v) {
  before_value();
  append_python_float(out_, v);
  need_separator_ = true;
}

void JsonWriter::string(std::string_view utf8) {
  before_value();
  append_json_string(out_, utf8);
  need_separator_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Cleared so that the first member gets no comma.
  need_separator_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (need_separator_) out_.append(", ");
  append_json_string(out_, name);
  out_.append(": ");
  after_key_ = true;
  need_separator_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  // The closed container is now a finished item of its parent, whatever the flag was inside; this
  // is why no stack is needed.
  need_separator_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  need_separator_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  need_separator_ = true;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Unsigned
// integers have their own case because they may exceed the int64 range.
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
  JsonWriter w(out);
  w.value(v);
  return out;
}

}  // namespace tavrel
