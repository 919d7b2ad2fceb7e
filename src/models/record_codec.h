#pragma once
// Conversion of a field's value: Codec<T> gives, for each type a field may
// hold, its type description, the conversion from a dynamic value (with the
// lenient rules of building from text, e.g. "3" for an integer), the JSON
// form and the dynamic value it reads back as.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "libs/util/text/json_writer.h"
#include "models/kind.h"
#include "models/record_base.h"
#include "models/record_errors.h"
#include "models/value.h"

namespace tavrel {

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

// Fails unless a text is one of the field's literals.
void check_literal(const FieldInfo& f, const std::string& value);

}  // namespace tavrel
