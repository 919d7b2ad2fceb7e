/*
 * Converts between JSON and the dynamic value, and gives lookup and type names on top of it. Both
 * conversions recurse through arrays and objects and make full copies. The way out loses
 * information: a kind is written as its name, so reading that JSON back gives a plain string.
 */
#include "models/value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "models/kind.h"
#include "models/record_base.h"

namespace tavrel {

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  // Members are a plain vector in insertion order and may repeat, so this is a linear search from
  // the back: with a=1 then a=2, looking up "a" gives 2. The pointer refers into this value and
  // lasts only as long as that storage is unchanged.
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

std::string Value::type_name() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        // The names are Python's, except that a record answers with the name of its own kind; a
        // held kind is itself a class, hence "type".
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
      // Integers above INT64_MAX have no integer form here, so they become doubles and may lose
      // digits: 9223372036854775809 turns into 9223372036854775808.0. Smaller unsigned values stay
      // exact integers.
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
      for (const auto& kv : v.get_object()) o.emplace_back(std::string(kv.key()), from_json(kv.value()));
      return Value(std::move(o));
    }
  }
  // The cases above return for each JSON kind; this only gives the function a result after the
  // switch.
  return Value();
}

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
          // Assigning through the key lets a later duplicate overwrite the earlier one, which
          // matches what find returns.
          for (const auto& [k, e] : x) o[k] = e.to_json();
          return o;
        } else if constexpr (std::is_same_v<X, RecordPtr>) return x->to_json();
        else if constexpr (std::is_same_v<X, const KindInfo*>) return boost::json::string(x->name);
        else if constexpr (std::is_same_v<X, std::string>) return boost::json::string(x);
        else return x;
      },
      v_);
}

}  // namespace tavrel
