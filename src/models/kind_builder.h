#pragma once
// Declaring a record kind: the fields of a record class, as member pointers
// with names and options, in its static `declare_fields`, and the definition
// that builds the kind from them (TAVREL_DEFINE_KIND). Nothing registers
// itself: the kinds a program offers by name are those its catalogue lists
// (make_kind_registry, plugins/kind_catalogue.h).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/util/text/json_writer.h"
#include "models/kind.h"
#include "models/record_base.h"
#include "models/record_codec.h"

namespace tavrel {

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
  // Set from configuration but never written out (a key): its JSON form is null.
  FieldRef& secret() {
    f_.write = [](const Record&, JsonWriter& w, const FieldInfo&) { w.null(); };
    return *this;
  }
  FieldRef& literals(std::vector<std::string> values) {
    f_.literals = std::move(values);
    return *this;
  }

 private:
  FieldInfo& f_;
};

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

// Defines the kind of a record class; put it in a .cpp.
#define TAVREL_DEFINE_KIND(Class, module)                                                      \
  const ::tavrel::KindInfo& Class::kind_info() {                                               \
    static const ::tavrel::KindInfo info = ::tavrel::detail::make_kind<Class>(#Class, module); \
    return info;                                                                               \
  }

}  // namespace tavrel
