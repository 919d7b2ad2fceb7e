/*
 * Builds records from named values and answers questions about the tree of kinds. Every build
 * overload ends in the one taking a Value::Object, which makes a default record, assigns its
 * declared fields and gathers the errors into one ValidationError. Upward questions follow base
 * pointers; downward searches see just the kinds that link_to_base has registered.
 */
#include "models/kind.h"

#include "models/record_base.h"
#include "models/record_errors.h"

namespace tavrel {

// A letter is upper-cased unless the character before it is a letter, so digits also start a new
// word: "max_2nd_try" gives "Max 2Nd Try".
std::string FieldInfo::display_title() const {
  if (!title.empty()) return title;
  std::string out;
  bool previous_cased = false;
  for (char c : name) {
    char ch = c == '_' ? ' ' : c;
    bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (alpha) ch = previous_cased ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
    out.push_back(ch);
    previous_cased = alpha;
  }
  return out;
}

// Kinds are compared by address, not by name, and a kind counts as its own subkind.
bool KindInfo::is_subkind_of(const KindInfo& other) const {
  for (const KindInfo* k = this; k; k = k->base)
    if (k == &other) return true;
  return false;
}

const KindInfo* KindInfo::find_derived(std::string_view n) const {
  if (name == n) return this;
  for (const KindInfo* k : derived)
    if (const KindInfo* found = k->find_derived(n)) return found;
  return nullptr;
}

void KindInfo::link_to_base() const {
  if (!base) return;
  for (const KindInfo* k : base->derived)
    if (k == this) return;
  base->derived.push_back(this);
}

const FieldInfo* KindInfo::field(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

RecordPtr KindInfo::build(const Value::Object& values) const {
  if (!make) throw ValidationError(name, {{{}, "cannot build " + name + ": it is an abstract kind", "type_error.abstract"}});
  RecordPtr record = make();
  std::vector<ErrorItem> errors;
  Value object(values);  // find() takes the last of repeated names
  for (const auto& f : fields) {
    const Value* v = object.find(f.name);
    if (!v) {
      if (f.required) errors.push_back({{f.name}, "field required", "value_error.missing"});
      // An absent optional field keeps the value make() gave it; names in the input that match no
      // field are ignored.
      continue;
    }
    try {
      f.assign(*record, *v, f);
    } catch (FieldError& e) {
      for (auto& item : errors_in_field(std::move(e.items), f.name)) errors.push_back(std::move(item));
    }
  }
  // post_init runs only once every field has been assigned without error, so it never sees a
  // half-filled record.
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

RecordPtr KindInfo::build_from_json(const boost::json::value& json) const { return build(Value::from_json(json)); }

}  // namespace tavrel
