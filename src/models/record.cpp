/*
 * Turns dynamic values into validated records and records back into JSON, driven by the field list
 * of each KindInfo. Input arrives as a Value, or as JSON that Value::from_json converts;
 * KindInfo::build makes a fresh record, hands each named value to its field's assign, then runs
 * post_init. Codecs report failure as a FieldError that doesn't know which field it belongs to;
 * build puts the field name in front and throws everything as one ValidationError. Kinds are
 * looked up by name in a process-wide map that register_kind fills, and are compared by address.
 */
#include "models/record.h"
#include "models/kind_registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <boost/json/parse.hpp>

namespace tavrel {

// ---------------------------------------------------------------- errors

namespace {
// One missing field gives "1 validation error for Position", then "line", then an indented "field
// required (type=value_error.missing)". The path of a nested error is joined with " -> ",
// outermost name first.
std::string format_errors(const std::string& kind_name, const std::vector<ErrorItem>& errors) {
  std::string text = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                     " for " + kind_name;
  for (const auto& e : errors) {
    text += "\n";
    for (std::size_t i = 0; i < e.loc.size(); ++i) {
      if (i) text += " -> ";
      text += e.loc[i];
    }
    // An empty path means the error concerns the record as a whole, such as one thrown by
    // post_init.
    if (e.loc.empty()) text += "__root__";
    text += "\n  " + e.msg + " (type=" + e.type + ")";
  }
  return text;
}

// Puts the enclosing field in front of each path. Applied once per nesting level as errors travel
// outwards, it turns "line" into "pos -> line" for a record held in a field "pos".
std::vector<ErrorItem> prefixed(std::vector<ErrorItem> items, const std::string& name) {
  for (auto& item : items) item.loc.insert(item.loc.begin(), name);
  return items;
}
}  // namespace

// The base class is initialised before the members, so format_errors reads both arguments before
// they are moved from.
ValidationError::ValidationError(std::string kind_name, std::vector<ErrorItem> errors)
    : std::runtime_error(format_errors(kind_name, errors)), kind_name_(std::move(kind_name)), errors_(std::move(errors)) {}

void throw_type_error(const char* msg, const char* type) { throw FieldError(msg, type); }

// ---------------------------------------------------------------- value

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  // Searches from the back so that the last of repeated names wins. The result points into this
  // value and is valid only as long as the object it was found in stays unchanged.
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// Gives Python's names for the built-in types; a record answers with the name of its own kind, and
// a kind itself is a "type".
std::string Value::type_name() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "NoneType";
        else if constexpr (std::is_same_v<X, bool>) return "bool";
        else if constexpr (std::is_same_v<X, std::int64_t>) return "int";
        else if constexpr (std::is_same_v<X, double>) return "float";
        else if constexpr (std::is_same_v<X, std::string>) return "str";
        else if constexpr (std::is_same_v<X, Array>) return "list";
        else if constexpr (std::is_same_v<X, Object>) return "dict";
        else if constexpr (std::is_same_v<X, RecordPtr>) return x->kind().name;
        else return "type";
      },
      v_);
}

Value Value::from_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: {
      auto u = v.get_uint64();
      // Integers are held as signed 64-bit, so anything above INT64_MAX becomes a double and may
      // lose its low digits: 9223372036854775809 turns into 9223372036854775808.0.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) a.push_back(from_json(e));
      return Value(std::move(a));
    }
    case boost::json::kind::object: {
      Object o;
      o.reserve(v.get_object().size());
      // Entries are appended in their JSON order without a search for duplicates; find() settles
      // repeated names.
      for (const auto& kv : v.get_object()) o.emplace_back(std::string(kv.key()), from_json(kv.value()));
      return Value(std::move(o));
    }
  }
  return Value();
}

// Recurses through lists and objects. A record is written by its own to_json and a kind is reduced
// to its name, so neither comes back from from_json as what it was.
boost::json::value Value::to_json() const {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<X, Array>) {
          boost::json::array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(e.to_json());
          return a;
        } else if constexpr (std::is_same_v<X, Object>) {
          boost::json::object o;
          // Assignment by key lets a later repeated name overwrite an earlier one, in agreement
          // with find().
          for (const auto& [k, e] : x) o[k] = e.to_json();
          return o;
        } else if constexpr (std::is_same_v<X, RecordPtr>) return x->to_json();
        else if constexpr (std::is_same_v<X, const KindInfo*>) return boost::json::string(x->name);
        else if constexpr (std::is_same_v<X, std::string>) return boost::json::string(x);
        else return x;
      },
      v_);
}

// ---------------------------------------------------------------- codecs

namespace {

// A fixed ASCII set, so the outcome doesn't depend on the locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it; text of white space alone gives an
// empty view.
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
  // Besides rejecting an empty number, this guarantees that an underscore met in the loop has a
  // character after it, which makes reading s[i + 1] valid.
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
  // The sign goes in before parsing, not after, because -9223372036854775808 fits in 64 bits while
  // its positive counterpart doesn't. " -1_000 " thus becomes "-1000" and then -1000.
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t out = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Fails on overflow as well as on leftover characters, so a number too large is refused rather
  // than clamped.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_float(std::string_view text) {
  std::string s(strip(text));
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return std::nullopt;
  std::string lower = s;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char may hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view body = lower;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The named values are matched on the lower-case copy, so "Infinity" and "-INF" both work; other
  // text goes on to from_chars.
  if (body == "inf" || body == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  double out = 0;
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  auto res = std::from_chars(begin, s.data() + s.size(), out);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

// Scalars become the text Python's str() would give, hence "True" rather than "true"; null, lists
// and objects are refused.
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
    // Converting a double outside the int64 range is undefined, so the bound lies a little below
    // 2^63 (about 9.223e18). Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3. NaN,
    // infinities and larger values fall through to the error.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Only integer text passes: "3" is accepted, "3.0" is not, although the double 3.0 is.
    if (auto i = parse_int(v.as_string())) return *i;
  }
  throw_type_error("value is not a valid integer", "type_error.integer");
}

int Codec<int>::from(const Value& v) {
  std::int64_t i = Codec<std::int64_t>::from(v);
  // Narrowing is checked first, so 3000000000 is reported as invalid instead of wrapping to a
  // negative number.
  if (i < INT32_MIN || i > INT32_MAX) throw_type_error("value is not a valid integer", "type_error.integer");
  return static_cast<int>(i);
}

double Codec<double>::from(const Value& v) {
  if (v.is_double()) return v.as_double();
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = parse_float(v.as_string())) return *d;
  }
  throw_type_error("value is not a valid float", "type_error.float");
}

// Accepts just 0 and 1 among numbers, so 2 is an error and not true. Text ignores case but isn't
// stripped: "Yes" is true, " yes" fails.
bool Codec<bool>::from(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) return v.as_int() == 1;
  if (v.is_double() && (v.as_double() == 0.0 || v.as_double() == 1.0)) return v.as_double() == 1.0;
  if (v.is_string()) {
    std::string s = v.as_string();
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

// The message quotes the choices, as in "permitted: 'a', 'b'". An empty literal list would refuse
// every value, so call this only for fields that have literals.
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

// An existing record of the declared kind or a derived one is returned as the same shared object,
// so later changes to it show through both holders. An object of named values builds exactly the
// declared kind, never a derived one.
RecordPtr record_from_value(const Value& v, const KindInfo& declared) {
  if (v.is_record()) {
    const RecordPtr& r = v.as_record();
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
    // The nested build's ValidationError is reopened as a FieldError so that the outer build can
    // catch it and add its own field name to each path.
    throw FieldError(e.errors());
  }
}

// Accepts a kind or the name of a registered one. An unknown name, a value of another type and a
// kind from a different branch all end in the same error.
const KindInfo* kind_from_value(const Value& v, const KindInfo& declared) {
  const KindInfo* k = nullptr;
  if (v.is_kind()) k = v.as_kind();
  else if (v.is_string()) k = find_kind(v.as_string());
  if (k && k->is_subkind_of(declared)) return k;
  throw FieldError("subclass of " + declared.name + " expected", "type_error.subclass");
}

}  // namespace detail

// ---------------------------------------------------------------- kinds

std::string FieldInfo::display_title() const {
  if (!title.empty()) return title;
  std::string out;
  bool previous_cased = false;
  for (char c : name) {
    char ch = c == '_' ? ' ' : c;
    bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    // A letter is upper case when no letter precedes it, as in Python's str.title(): "step_id"
    // becomes "Step Id", and a letter after a digit is capitalised too, so "a1b" becomes "A1B".
    if (alpha) ch = previous_cased ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
    out.push_back(ch);
    previous_cased = alpha;
  }
  return out;
}

// A kind counts as a subkind of itself. The walk up the base chain compares addresses, which
// requires a single KindInfo object per kind; a copy would never match.
bool KindInfo::is_subkind_of(const KindInfo& other) const {
  for (const KindInfo* k = this; k; k = k->base)
    if (k == &other) return true;
  return false;
}

const FieldInfo* KindInfo::field(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

// Collects the errors of all fields before throwing, so the caller sees every problem at once.
// Names in the input that match no field are ignored, and optional fields left out keep the
// default that make() gave them.
RecordPtr KindInfo::build(const Value::Object& values) const {
  if (!make) throw ValidationError(name, {{{}, "cannot build " + name + ": it is an abstract kind", "type_error.abstract"}});
  RecordPtr record = make();
  std::vector<ErrorItem> errors;
  Value object(values);  // find() takes the last of repeated names
  for (const auto& f : fields) {
    const Value* v = object.find(f.name);
    if (!v) {
      if (f.required) errors.push_back({{f.name}, "field required", "value_error.missing"});
      continue;
    }
    try {
      f.assign(*record, *v, f);
    } catch (FieldError& e) {
      for (auto& item : prefixed(std::move(e.items), f.name)) errors.push_back(std::move(item));
    }
  }
  // post_init may rely on every field being valid, so it is skipped once any has failed. Its
  // errors keep the paths it gave them, without a field name in front.
  if (errors.empty()) {
    try {
      record->post_init();
    } catch (FieldError& e) {
      errors = std::move(e.items);
    }
  }
  if (!errors.empty()) throw ValidationError(name, std::move(errors));
  return record;
}

RecordPtr KindInfo::build(const Value& values) const {
  if (!values.is_object())
    throw ValidationError(name, {{{"__root__"}, "value is not a valid dict", "type_error.dict"}});
  return build(values.as_object());
}

// JSON that isn't an object ends in a ValidationError at "__root__".
RecordPtr KindInfo::build_from_json(const boost::json::value& json) const { return build(Value::from_json(json)); }

namespace {
// A function-local static is constructed on first use, so register_kind works even while other
// globals are being initialised. std::less<> allows lookup by string_view without building a
// string. Registration must not overlap with lookups on other threads, since the map is unguarded.
std::map<std::string, KindInfoFn, std::less<>>& registry() {
  static std::map<std::string, KindInfoFn, std::less<>> r;
  return r;
}
}  // namespace

// Calls the function at once to learn the name, which creates that kind's KindInfo. A repeated
// name replaces the earlier entry. The constant result lets a call serve as the initialiser of a
// static variable.
bool register_kind(KindInfoFn kind) {
  registry()[kind().name] = kind;
  return true;
}

KindInfoFn find_kind_function(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

const KindInfo* find_kind(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second();
}

// The order is alphabetical by name, following the map, not the order of registration.
std::vector<const KindInfo*> all_kinds() {
  std::vector<const KindInfo*> out;
  for (const auto& [name, fn] : registry()) out.push_back(&fn());
  return out;
}

// The address of this static is the kind's identity for is_subkind_of, and its name is what
// messages show, here different from the class name.
const KindInfo& PlainRecord::kind_info() {
  static const KindInfo info{"BaseModel", "models", nullptr, {}, {}};
  return info;
}

const KindInfo& AbstractModel::kind_info() {
  static const KindInfo info{"AbstractModel", "models", &PlainRecord::kind_info(), {}, {}};
  return info;
}

// A root of its own without a base, so records under it are not subkinds of PlainRecord.
const KindInfo& TavrelBaseModel::kind_info() {
  static const KindInfo info{"TavrelBaseModel", "models", nullptr, {}, {}};
  return info;
}

// ---------------------------------------------------------------- records

void Record::write_json(JsonWriter& w) const {
  const KindInfo& k = kind();
  w.begin_object();
  for (const auto& f : k.fields) {
    w.escaped_key(f.json_key);
    f.write(*this, w, f);
  }
  w.end_object();
}

std::string Record::to_json_text() const {
  // Large states are written often (every change is pushed whole); a buffer
  // that keeps its capacity spares the reallocations of a growing string.
  thread_local std::string scratch;
  JsonWriter w(scratch, JsonWriter::Overwrite{});
  write_json(w);
  // Overwriting may leave bytes of an earlier, longer text behind the new one, so the length comes
  // from the writer and not from scratch.size().
  std::string out(scratch.data(), w.length());
  // Above 64 MiB the buffer is released, so that one huge record doesn't hold that memory for the
  // rest of the thread's life.
  if (scratch.size() > (64u << 20)) std::string().swap(scratch);
  return out;
}

boost::json::value Record::to_json() const {
  boost::json::object o;
  for (const auto& f : kind().fields) {
    std::string text;
    JsonWriter w(text);
    f.write(*this, w, f);
    w.finish();
    o[f.name] = boost::json::parse(text);
  }
  return o;
}

Value Record::get(std::string_view name) const {
  const FieldInfo* f = kind().field(name);
  if (!f) throw std::out_of_range(kind().name + " has no field " + std::string(name));
  return f->get(*this);
}

// Converts a single value as build does, but doesn't run post_init, so rules across fields are not
// checked again.
void Record::set(std::string_view name, const Value& value) {
  const FieldInfo* f = kind().field(name);
  if (!f) throw std::out_of_range(kind().name + " has no field " + std::string(name));
  try {
    f->assign(*this, value, *f);
  } catch (FieldError& e) {
    throw ValidationError(kind().name, prefixed(std::move(e.items), f->name));
  }
}

}  // namespace tavrel
