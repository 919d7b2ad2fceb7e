/*
 * Writes, reads and sets a record's fields by name through the functions its kind stores for each
 * field, so nothing here depends on a member's C++ type. It also defines three kinds without
 * fields, on which the field lists of derived kinds can build.
 */
#include "models/record_base.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "models/record_errors.h"

namespace tavrel {

const KindInfo& PlainRecord::kind_info() {
  static const KindInfo info{"BaseModel", "models", nullptr, {}, {}, {}, {}};
  return info;
}

const KindInfo& AbstractModel::kind_info() {
  static const KindInfo info{"AbstractModel", "models", &PlainRecord::kind_info(), {}, {}, {}, {}};
  return info;
}

const KindInfo& TavrelBaseModel::kind_info() {
  static const KindInfo info{"TavrelBaseModel", "models", nullptr, {}, {}, {}, {}};
  return info;
}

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
  // The length comes from the writer, since scratch is reused and may be longer than this text.
  std::string out(scratch.data(), w.length());
  // Swapping with an empty string releases a buffer above 64 MiB; clear() would keep its capacity.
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
    // Parsing the written text back keeps this tree in step with write_json, a secret field's null
    // included.
    o[f.name] = boost::json::parse(text);
  }
  return o;
}

Value Record::get(std::string_view name) const {
  const FieldInfo* f = kind().field(name);
  if (!f) throw std::out_of_range(kind().name + " has no field " + std::string(name));
  return f->get(*this);
}

void Record::set(std::string_view name, const Value& value) {
  const FieldInfo* f = kind().field(name);
  if (!f) throw std::out_of_range(kind().name + " has no field " + std::string(name));
  try {
    f->assign(*this, value, *f);
  } catch (FieldError& e) {
    throw ValidationError(kind().name, errors_in_field(std::move(e.items), f->name));
  }
  // Reached only when assign succeeded, so a refused value notifies nobody. post_init is not run
  // here.
  mark_.changed();
}

}  // namespace tavrel
