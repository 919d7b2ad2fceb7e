/*
 * Turns dynamic values into the C++ types of record fields, leniently for scalars: each conversion
 * tries the forms it accepts in turn and throws a FieldError-style type error when none fits. Text
 * goes through parse_int or parse_float, which report failure as an empty optional and leave the
 * throwing to their caller. Nested records and kinds are checked against the kind the field
 * declares.
 */
#include "models/record_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>


namespace tavrel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Integer text as Python's int() reads it: sign, digits, single underscores
// between digits, surrounding white space.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refusing an underscore at either end also guarantees that s[i + 1] below exists. "1_000" reads
  // as 1000, while "_1", "1_", "1__0" and a lone sign are refused.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (s[i + 1] == '_') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits.push_back(c);
  }
  // The sign goes back in before the conversion, so the lowest 64-bit value, whose magnitude has
  // no positive counterpart, still parses. Anything beyond 64 bits comes back as an error and
  // gives nullopt.
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t out = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_float(std::string_view text) {
  std::string s(strip(text));
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return std::nullopt;
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view body = lower;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  double out = 0;
  // std::from_chars takes a leading minus but not a plus, so the plus is skipped. Trailing
  // characters, as in "1.5x", and results out of range, as in "1e999", give nullopt.
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  auto res = std::from_chars(begin, s.data() + s.size(), out);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string Codec<std::string>::from(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) {
    std::string out;
    append_python_float(out, v.as_double());
    return out;
  }
  throw_type_error("str type expected", "type_error.str");
}

std::int64_t Codec<std::int64_t>::from(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_double()) {
    double d = v.as_double();
    // The cast drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The bound lies just
    // under 2^63, about 9.22e18, because casting a larger double would be undefined; such values,
    // infinities and NaN reach the throw. Text is stricter: "3.9" fails in parse_int.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto i = parse_int(v.as_string())) return *i;
  }
  throw_type_error("value is not a valid integer", "type_error.integer");
}

int Codec<int>::from(const Value& v) {
  std::int64_t i = Codec<std::int64_t>::from(v);
  // Checked before narrowing, so 3000000000 is refused instead of wrapping.
  if (i < INT32_MIN || i > INT32_MAX) throw_type_error("value is not a valid integer", "type_error.integer");
  return static_cast<int>(i);
}

double Codec<double>::from(const Value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = parse_float(v.as_string())) return *d;
  }
  throw_type_error("value is not a valid float", "type_error.float");
}

bool Codec<bool>::from(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) return v.as_int() == 1;
  if (v.is_double() && (v.as_double() == 0.0 || v.as_double() == 1.0)) return v.as_double() == 1.0;
  if (v.is_string()) {
    std::string s = v.as_string();
    // Case is ignored but white space is not stripped: "YES" is true, " yes" is an error. Numbers
    // other than 0 and 1 are refused too.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const truthy[] = {"1", "on", "t", "true", "y", "yes"};
    static const char* const falsy[] = {"0", "off", "f", "false", "n", "no"};
    for (const char* t : truthy)
      if (s == t) return true;
    for (const char* f : falsy)
      if (s == f) return false;
  }
  throw_type_error("value could not be parsed to a boolean", "type_error.bool");
}

boost::json::object Codec<boost::json::object>::from(const Value& v) {
  if (!v.is_object()) throw_type_error("value is not a valid dict", "type_error.dict");
  return v.to_json().as_object();
}

// Compares exactly, case included, with the text already converted by the field's assign. For
// literals a and b the error lists 'a', 'b'.
void check_literal(const FieldInfo& f, const std::string& value) {
  if (std::find(f.literals.begin(), f.literals.end(), value) != f.literals.end()) return;
  std::string permitted;
  for (const auto& l : f.literals) {
    if (!permitted.empty()) permitted += ", ";
    permitted += "'" + l + "'";
  }
  throw FieldError("unexpected value; permitted: " + permitted, "value_error.const");
}

namespace detail {

RecordPtr record_from_value(const Value& v, const KindInfo& declared) {
  if (v.is_record()) {
    const RecordPtr& r = v.as_record();
    // The very object is handed on, not a copy, so the field shares it with the value's other
    // holders. A derived kind keeps its own type, whereas named values below build exactly the
    // declared kind.
    if (r->kind().is_subkind_of(declared)) return r;
    throw FieldError("value is not a valid " + declared.name + " (got " + r->kind().name + ")",
                     "type_error.arbitrary_type");
  }
  if (!v.is_object()) throw_type_error("value is not a valid dict", "type_error.dict");
  if (declared.is_abstract())
    throw FieldError("cannot build " + declared.name + ": it is an abstract kind", "type_error.abstract");
  try {
    return declared.build(v.as_object());
  } catch (const ValidationError& e) {
    // The callers that add a location, such as the list codec and Record::set, catch FieldError,
    // so the nested errors are rethrown as one. A failure in the third list element thus gains "2"
    // in front of its own location.
    throw FieldError(e.errors());
  }
}

const KindInfo* kind_from_value(const Value& v, const KindInfo& declared) {
  const KindInfo* k = nullptr;
  if (v.is_kind()) k = v.as_kind();
  else if (v.is_string()) k = declared.find_derived(v.as_string());
  // One test serves both routes: a kind passed directly may be unrelated to the declared one, and
  // k is still null for an unknown name or another type of value.
  if (k && k->is_subkind_of(declared)) return k;
  throw FieldError("subclass of " + declared.name + " expected", "type_error.subclass");
}

}  // namespace detail

}  // namespace tavrel
