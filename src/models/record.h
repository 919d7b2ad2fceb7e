#pragma once
// Validated records.
//
// A record kind is a C++ class whose fields are declared once, in a static
// `declare_fields`, as member pointers with a name and options. That one declaration
// serves building from named values (JSON, slash commands, function calls,
// Python keyword arguments) with validation and conversion, the JSON form in
// declaration order, reading and setting fields by name, and the JSON Schema.
//
//   class Position : public RecordBase<Position, PlainRecord> {
//    public:
//     TAVREL_KIND(Position)
//     std::int64_t line = 0;
//     std::int64_t character = 0;
//     static void declare_fields(KindBuilder<Position>& k) {
//       k.field(&Position::line, "line").required();
//       k.field(&Position::character, "character").required();
//     }
//   };
//   // in the .cpp:
//   TAVREL_DEFINE_KIND(Position, "models")
//
// Defaults are the member initialisers (or what the constructor sets).
// Private state is any member that is not declared as a field: never
// validated or serialised, fresh per record, carried along by copy().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "libs/util/text/json_writer.h"
#include "models/value.h"

namespace tavrel {

// ---------------------------------------------------------------- errors

struct ErrorItem {
  std::vector<std::string> loc;  // field names and list indexes, outermost first
  std::string msg;
  std::string type;
};

// A failure to convert or validate one value; `loc` is relative to the value.
class FieldError : public std::exception {
 public:
  FieldError(std::string msg, std::string type) { items.push_back({{}, std::move(msg), std::move(type)}); }
  explicit FieldError(std::vector<ErrorItem> i) : items(std::move(i)) {}
  const char* what() const noexcept override { return items.empty() ? "" : items.front().msg.c_str(); }
  std::vector<ErrorItem> items;
};

// Building or changing a record failed; the text names every failing field:
//   1 validation error for Position
//   line
//     field required (type=value_error.missing)
class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string kind_name, std::vector<ErrorItem> errors);
  const std::string& kind_name() const { return kind_name_; }
  const std::vector<ErrorItem>& errors() const { return errors_; }

 private:
  std::string kind_name_;
  std::vector<ErrorItem> errors_;
};

// ---------------------------------------------------------------- kinds

struct KindInfo;
using KindInfoFn = const KindInfo& (*)();

// What a field holds, for conversion messages and the JSON Schema.
struct TypeDesc {
  enum class Tag { String, Integer, Number, Boolean, Map, Any, Record, List, Kind };
  TypeDesc(Tag t = Tag::Any, bool n = false, KindInfoFn k = nullptr) : tag(t), nullable(n), kind(k) {}

  Tag tag;
  bool nullable;
  KindInfoFn kind;                           // Record and Kind: the declared kind
  std::shared_ptr<const TypeDesc> items;     // List: the element type
};

struct FieldInfo {
  std::string name;
  std::string json_key;     // the name as a JSON string and ": ", ready to write
  std::string title;        // empty: derived from the name
  std::string description;  // empty: none
  bool required = false;
  bool null_as_empty = false;         // a null value stores the empty value ("", [], 0)
  bool null_written_as_empty = false; // a null text is written as ""
  std::vector<std::string> literals;  // a text field limited to these values
  TypeDesc type;

  std::function<void(Record&, const Value&, const FieldInfo&)> assign;
  std::function<Value(const Record&)> get;
  std::function<void(const Record&, JsonWriter&, const FieldInfo&)> write;

  // The declared title, or the name as Python's str.title() would give it.
  std::string display_title() const;
};

struct KindInfo {
  std::string name;
  std::string module;  // where the kind lives in the source tree ("models", "core", ...)
  const KindInfo* base = nullptr;
  std::vector<FieldInfo> fields;
  std::function<RecordPtr()> make;  // empty for abstract kinds

  bool is_abstract() const { return !make; }
  bool is_subkind_of(const KindInfo& other) const;
  const FieldInfo* field(std::string_view name) const;

  // Builds a record of this kind from named values; throws ValidationError.
  RecordPtr build(const Value::Object& values) const;
  RecordPtr build(const Value& values) const;
  RecordPtr build_from_json(const boost::json::value& json) const;
};

// Every registered kind, by name; kinds register themselves (TAVREL_DEFINE_KIND).
bool register_kind(KindInfoFn kind);
const KindInfo* find_kind(std::string_view name);
std::vector<const KindInfo*> all_kinds();

// ---------------------------------------------------------------- records

class Record {
 public:
  virtual ~Record() = default;
  virtual const KindInfo& kind() const = 0;
  // A new record of the same kind with the same field values and private
  // state; nested records are shared, not duplicated.
  virtual RecordPtr clone() const = 0;

  void write_json(JsonWriter& w) const;
  std::string to_json_text() const;
  boost::json::value to_json() const;

  // Reads a field by name (nested records as the live objects); throws
  // std::out_of_range for an unknown field.
  Value get(std::string_view field) const;
  // Sets a field by name with the same conversion and checks as building.
  void set(std::string_view field, const Value& value);

  // Cross-field rules and normalisation, run after the fields are set while
  // building; throws FieldError to fail the build.
  virtual void post_init() {}

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
};

// Base of the plain records (positions, ranges, file-system edits, ...).
class PlainRecord : public Record {
 public:
  static const KindInfo& kind_info();
};

// Base of the engine's records (steps, history, chat messages, models, ...).
class TavrelBaseModel : public Record {
 public:
  static const KindInfo& kind_info();
};

// Base of record kinds that declare abstract operations (pure virtual
// functions): such a kind has no factory, so it cannot be built until a
// derived kind implements them all.
class AbstractModel : public PlainRecord {
 public:
  static const KindInfo& kind_info();
};

// Declares the kind of a record class; put it in the class body.
#define TAVREL_KIND(Class) static const ::tavrel::KindInfo& kind_info();

template <class D, class B>
class RecordBase : public B {
 public:
  using base_record = B;
  using B::B;

  const KindInfo& kind() const override { return D::kind_info(); }
  RecordPtr clone() const override {
    if constexpr (std::is_abstract_v<D>) {
      throw std::logic_error("cannot copy a record of an abstract kind");
    } else {
      return std::make_shared<D>(static_cast<const D&>(*this));
    }
  }
  std::shared_ptr<D> copy() const { return std::static_pointer_cast<D>(this->clone()); }

  static std::shared_ptr<D> build(const Value::Object& values) {
    return std::static_pointer_cast<D>(D::kind_info().build(values));
  }
  static std::shared_ptr<D> from_json(const boost::json::value& json) {
    return std::static_pointer_cast<D>(D::kind_info().build_from_json(json));
  }
};

// Builds a record in C++ code with its kind's normalisation applied (what
// building from values does after setting the fields).
template <class T, class... A>
std::shared_ptr<T> make_record(A&&... args) {
  auto r = std::make_shared<T>(std::forward<A>(args)...);
  r->post_init();
  return r;
}

// ---------------------------------------------------------------- codecs

[[noreturn]] void throw_type_error(const char* msg, const char* type);

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static TypeDesc type() { return {TypeDesc::Tag::String}; }
  static std::string from(const Value& v);
  static void write(const std::string& s, JsonWriter& w) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<std::int64_t> {
  static TypeDesc type() { return {TypeDesc::Tag::Integer}; }
  static std::int64_t from(const Value& v);
  static void write(std::int64_t i, JsonWriter& w) { w.integer(i); }
  static Value to_value(std::int64_t i) { return Value(i); }
};

template <>
struct Codec<int> {
  static TypeDesc type() { return {TypeDesc::Tag::Integer}; }
  static int from(const Value& v);
  static void write(int i, JsonWriter& w) { w.integer(i); }
  static Value to_value(int i) { return Value(i); }
};

template <>
struct Codec<double> {
  static TypeDesc type() { return {TypeDesc::Tag::Number}; }
  static double from(const Value& v);
  static void write(double d, JsonWriter& w) { w.number(d); }
  static Value to_value(double d) { return Value(d); }
};

template <>
struct Codec<bool> {
  static TypeDesc type() { return {TypeDesc::Tag::Boolean}; }
  static bool from(const Value& v);
  static void write(bool b, JsonWriter& w) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
};

// A map from text to any JSON value.
template <>
struct Codec<boost::json::object> {
  static TypeDesc type() { return {TypeDesc::Tag::Map}; }
  static boost::json::object from(const Value& v);
  static void write(const boost::json::object& o, JsonWriter& w) { w.value(o); }
  static Value to_value(const boost::json::object& o) { return Value::from_json(o); }
};

// Any JSON value.
template <>
struct Codec<boost::json::value> {
  static TypeDesc type() { return {TypeDesc::Tag::Any, true}; }
  static boost::json::value from(const Value& v) { return v.to_json(); }
  static void write(const boost::json::value& j, JsonWriter& w) { w.value(j); }
  static Value to_value(const boost::json::value& j) { return Value::from_json(j); }
};

template <class T>
struct Codec<std::optional<T>> {
  static TypeDesc type() {
    TypeDesc t = Codec<T>::type();
    t.nullable = true;
    return t;
  }
  static std::optional<T> from(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::from(v);
  }
  static void write(const std::optional<T>& o, JsonWriter& w) {
    if (o) Codec<T>::write(*o, w);
    else w.null();
  }
  static Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static TypeDesc type() {
    TypeDesc t{TypeDesc::Tag::List};
    t.items = std::make_shared<const TypeDesc>(Codec<T>::type());
    return t;
  }
  static std::vector<T> from(const Value& v) {
    if (!v.is_array()) throw_type_error("value is not a valid list", "type_error.list");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    std::vector<ErrorItem> errors;
    std::size_t i = 0;
    for (const auto& e : v.as_array()) {
      try {
        if (e.is_null() && !Codec<T>::type().nullable)
          throw_type_error("none is not an allowed value", "type_error.none.not_allowed");
        out.push_back(Codec<T>::from(e));
      } catch (FieldError& err) {
        for (auto& item : err.items) {
          item.loc.insert(item.loc.begin(), std::to_string(i));
          errors.push_back(std::move(item));
        }
      }
      ++i;
    }
    if (!errors.empty()) throw FieldError(std::move(errors));
    return out;
  }
  static void write(const std::vector<T>& list, JsonWriter& w) {
    w.begin_array();
    for (const auto& e : list) Codec<T>::write(e, w);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& list) {
    Value::Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

// A map from text to values of one kind, in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static TypeDesc type() { return {TypeDesc::Tag::Map}; }
  static std::map<std::string, T> from(const Value& v) {
    if (!v.is_object()) throw_type_error("value is not a valid dict", "type_error.dict");
    std::map<std::string, T> out;
    std::vector<ErrorItem> errors;
    for (const auto& [key, value] : v.as_object()) {
      try {
        out[key] = Codec<T>::from(value);
      } catch (FieldError& err) {
        for (auto& item : err.items) {
          item.loc.insert(item.loc.begin(), key);
          errors.push_back(std::move(item));
        }
      }
    }
    if (!errors.empty()) throw FieldError(std::move(errors));
    return out;
  }
  static void write(const std::map<std::string, T>& m, JsonWriter& w) {
    w.begin_object();
    for (const auto& [key, value] : m) {
      w.key(key);
      Codec<T>::write(value, w);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& m) {
    Value::Object o;
    for (const auto& [key, value] : m) o.emplace_back(key, Codec<T>::to_value(value));
    return Value(std::move(o));
  }
};

namespace detail {
RecordPtr record_from_value(const Value& v, const KindInfo& declared);
const KindInfo* kind_from_value(const Value& v, const KindInfo& declared);
}  // namespace detail

// A record held by a field: the live object. Building from a record of the
// declared kind (or a derived one) keeps that very object; building from an
// object of named values builds the declared kind.
template <class R>
struct Codec<std::shared_ptr<R>, std::enable_if_t<std::is_base_of_v<Record, R>>> {
  static TypeDesc type() { return {TypeDesc::Tag::Record, false, &R::kind_info}; }
  static std::shared_ptr<R> from(const Value& v) {
    if (v.is_null()) return nullptr;
    return std::static_pointer_cast<R>(detail::record_from_value(v, R::kind_info()));
  }
  static void write(const std::shared_ptr<R>& r, JsonWriter& w) {
    if (r) r->write_json(w);
    else w.null();
  }
  static Value to_value(const std::shared_ptr<R>& r) { return Value(RecordPtr(r)); }
};

// A small record held by value (a position inside a range): building copies it.
template <class R>
struct Codec<R, std::enable_if_t<std::is_base_of_v<Record, R>>> {
  static TypeDesc type() { return {TypeDesc::Tag::Record, false, &R::kind_info}; }
  static R from(const Value& v) {
    if (v.is_null()) throw_type_error("none is not an allowed value", "type_error.none.not_allowed");
    return static_cast<const R&>(*detail::record_from_value(v, R::kind_info()));
  }
  static void write(const R& r, JsonWriter& w) { r.write_json(w); }
  static Value to_value(const R& r) { return Value(RecordPtr(std::make_shared<R>(r))); }
};

// A record kind (a class, not an instance) derived from Base, such as the
// step a slash command runs.
template <class Base>
struct KindRef {
  const KindInfo* kind = nullptr;
  explicit operator bool() const { return kind != nullptr; }
  bool operator==(const KindRef&) const = default;
};

template <class Base>
struct Codec<KindRef<Base>> {
  static TypeDesc type() { return {TypeDesc::Tag::Kind, false, &Base::kind_info}; }
  static KindRef<Base> from(const Value& v) {
    if (v.is_null()) return {};
    return {detail::kind_from_value(v, Base::kind_info())};
  }
  static void write(const KindRef<Base>& k, JsonWriter& w) {
    if (k.kind) w.string(k.kind->name);
    else w.null();
  }
  static Value to_value(const KindRef<Base>& k) { return k.kind ? Value(k.kind) : Value(); }
};

// ---------------------------------------------------------------- declaration

template <class D>
class FieldRef {
 public:
  explicit FieldRef(FieldInfo& f) : f_(f) {}
  FieldRef& required() {
    f_.required = true;
    return *this;
  }
  FieldRef& title(std::string t) {
    f_.title = std::move(t);
    return *this;
  }
  FieldRef& description(std::string d) {
    f_.description = std::move(d);
    return *this;
  }
  // A null value is accepted (the field may hold no record).
  FieldRef& nullable() {
    f_.type.nullable = true;
    return *this;
  }
  FieldRef& null_as_empty() {
    f_.null_as_empty = true;
    return *this;
  }
  FieldRef& null_written_as_empty() {
    f_.null_written_as_empty = true;
    return *this;
  }
  FieldRef& literals(std::vector<std::string> values) {
    f_.literals = std::move(values);
    return *this;
  }

 private:
  FieldInfo& f_;
};

void check_literal(const FieldInfo& f, const std::string& value);

template <class D>
class KindBuilder {
 public:
  explicit KindBuilder(KindInfo& k) : k_(k) {}

  // Declares (or, for a field of a base kind, redeclares in place) a field.
  template <class M, class T>
  FieldRef<D> field(T M::*member, std::string name) {
    static_assert(std::is_base_of_v<M, D>, "the member must belong to the kind or a base kind");
    FieldInfo f;
    f.name = std::move(name);
    append_json_string(f.json_key, f.name);
    f.json_key += ": ";
    f.type = Codec<T>::type();
    f.assign = [member](Record& r, const Value& v, const FieldInfo& info) {
      auto& obj = static_cast<M&>(r);
      if (v.is_null() && !info.type.nullable) {
        if (info.null_as_empty) {
          obj.*member = T{};
          return;
        }
        throw_type_error("none is not an allowed value", "type_error.none.not_allowed");
      }
      T converted = Codec<T>::from(v);
      if constexpr (std::is_same_v<T, std::string>) {
        if (!info.literals.empty()) check_literal(info, converted);
      }
      obj.*member = std::move(converted);
    };
    f.get = [member](const Record& r) { return Codec<T>::to_value(static_cast<const M&>(r).*member); };
    f.write = [member](const Record& r, JsonWriter& w, const FieldInfo& info) {
      const T& value = static_cast<const M&>(r).*member;
      if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (!value && info.null_written_as_empty) {
          w.string("");
          return;
        }
      }
      Codec<T>::write(value, w);
    };
    for (auto& existing : k_.fields) {
      if (existing.name == f.name) {
        existing = std::move(f);
        return FieldRef<D>(existing);
      }
    }
    k_.fields.push_back(std::move(f));
    return FieldRef<D>(k_.fields.back());
  }

 private:
  KindInfo& k_;
};

namespace detail {
template <class D>
KindInfo make_kind(const char* name, const char* module) {
  KindInfo k;
  k.name = name;
  k.module = module;
  k.base = &D::base_record::kind_info();
  k.fields = k.base->fields;
  KindBuilder<D> builder(k);
  // A kind without fields of its own declares no declare_fields; the one it would
  // inherit takes a builder of its base and is not called again.
  if constexpr (requires { D::declare_fields(builder); }) D::declare_fields(builder);
  if constexpr (!std::is_abstract_v<D>) {
    k.make = [] { return RecordPtr(std::make_shared<D>()); };
  }
  return k;
}
}  // namespace detail

// Defines the kind of a record class and registers it; put it in a .cpp.
#define TAVREL_DEFINE_KIND(Class, module)                                                      \
  const ::tavrel::KindInfo& Class::kind_info() {                                               \
    static const ::tavrel::KindInfo info = ::tavrel::detail::make_kind<Class>(#Class, module); \
    return info;                                                                               \
  }                                                                                            \
  [[maybe_unused]] static const bool tavrel_kind_registered_##Class =                          \
      ::tavrel::register_kind(&Class::kind_info);

}  // namespace tavrel
