#pragma once
// A record: an object of a record kind whose declared fields can be read and
// set by name and written as JSON; the bases of the plain and the engine's
// records, and RecordBase, from which each record class derives.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "libs/util/text/json_writer.h"
#include "models/kind.h"
#include "models/value.h"

namespace tavrel {

// Told of the changes made to records through Record::set (a script's
// assignments), for whoever keeps texts of them: a mark names the owner to
// tell (a history node) and is not copied with the record.
class ChangeMarks {
 public:
  virtual ~ChangeMarks() = default;
  virtual void marked(const void* owner) = 0;
};

class RecordMark {
 public:
  RecordMark() = default;
  RecordMark(const RecordMark&) {}
  RecordMark& operator=(const RecordMark&) { return *this; }
  void watch(const std::shared_ptr<ChangeMarks>& marks, const void* owner) {
    marks_ = marks;
    owner_ = owner;
  }
  void changed() const {
    if (auto marks = marks_.lock()) marks->marked(owner_);
  }

 private:
  std::weak_ptr<ChangeMarks> marks_;
  const void* owner_ = nullptr;
};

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

  // Who is told when set() changes this record.
  const RecordMark& mark() const { return mark_; }
  void watch(const std::shared_ptr<ChangeMarks>& marks, const void* owner) const { mark_.watch(marks, owner); }

  // Cross-field rules and normalisation, run after the fields are set while
  // building; throws FieldError to fail the build.
  virtual void post_init() {}

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;

 private:
  mutable RecordMark mark_;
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

}  // namespace tavrel
