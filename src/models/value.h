#pragma once
// A dynamic value: what a record is built from (JSON, named values of a slash
// command or a function call, Python keyword arguments) and what a field reads
// back as. Unlike JSON it can hold a live record, so a step placed into
// another record is held as the same object, and a record kind (a class).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace tavrel {

class Record;
struct KindInfo;
using RecordPtr = std::shared_ptr<Record>;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object,
                               RecordPtr, const KindInfo*>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(RecordPtr r) : v_(r ? Storage(std::move(r)) : Storage(nullptr)) {}
  template <class R>
    requires std::is_base_of_v<Record, R>
  Value(std::shared_ptr<R> r) : Value(RecordPtr(std::move(r))) {}
  Value(const KindInfo* k) : v_(k) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_record() const { return std::holds_alternative<RecordPtr>(v_); }
  bool is_kind() const { return std::holds_alternative<const KindInfo*>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  const RecordPtr& as_record() const { return std::get<RecordPtr>(v_); }
  const KindInfo* as_kind() const { return std::get<const KindInfo*>(v_); }

  const Storage& storage() const { return v_; }

  // The member `name` of an object (the last one when repeated), or null.
  const Value* find(std::string_view name) const;

  // A short name of the value's type for error messages ("str", "int", ...).
  std::string type_name() const;

  static Value from_json(const boost::json::value& v);
  // Records become their JSON form; a kind becomes its name.
  boost::json::value to_json() const;

 private:
  Storage v_;
};

}  // namespace tavrel
