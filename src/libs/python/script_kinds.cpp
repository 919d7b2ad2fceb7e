/*
 * Turns a Python class that subclasses an offered kind into a KindInfo of its own.
 * define_script_kind copies the base's fields, gives each newly declared field a slot, gathers the
 * defaults, tries them on one record and then ties the kind to the class through a capsule. A
 * field's assign, get and write reach one of three places: the record's own C++ members, a slot in
 * ScriptState::values, or the delegate record. ScriptState::init must therefore have run before
 * slot or delegate fields are touched. Ownership runs from record to class to capsule to kind; the
 * kind points back to its class without owning it.
 */
#include "libs/python/script_kinds.h"

#include <algorithm>
#include <unordered_set>

#include "libs/python/bindings.h"

namespace tavrel::python {

namespace py = pybind11;

namespace {

const std::vector<ScriptBase>& bases() { return detail::offered_kinds().script_bases(); }

// The script kinds alive: a kind a script defined is told apart from the
// kinds declared in C++ by this set.
std::unordered_set<const KindInfo*>& live_kinds() {
  // Never freed, so a ScriptKind destroyed while the process exits can still take itself out of
  // the set.
  static auto* kinds = new std::unordered_set<const KindInfo*>();
  return *kinds;
}

ScriptState& state_of(Record& r) {
  // Record and ScriptRecord are separate bases of the same object, so only a dynamic cast gets
  // from one to the other; a record of a kind declared in C++ ends in the logic_error.
  auto* script = dynamic_cast<ScriptRecord*>(&r);
  if (!script) throw std::logic_error("the record of " + r.kind().name + " holds no script fields");
  return script->script_state();
}

const ScriptState& state_of(const Record& r) { return state_of(const_cast<Record&>(r)); }

Value convert(const TypeDesc& t, const Value& v);

Value convert_list(const TypeDesc& t, const Value& v) {
  if (!v.is_array()) throw_type_error("value is not a valid list", "type_error.list");
  Value::Array out;
  std::vector<ErrorItem> errors;
  std::size_t i = 0;
  for (const auto& e : v.as_array()) {
    try {
      out.push_back(t.items ? convert(*t.items, e) : e);
    } catch (FieldError& err) {
      // Failures are gathered over the whole list instead of stopping at the first, each with its
      // index put in front. In a list of lists, a bad element 0 of inner list 1 gets "0" from the
      // inner call and "1" from the outer, giving the location 1, 0.
      for (auto& item : err.items) {
        item.loc.insert(item.loc.begin(), std::to_string(i));
        errors.push_back(std::move(item));
      }
    }
    ++i;
  }
  if (!errors.empty()) throw FieldError(std::move(errors));
  return Value(std::move(out));
}

// A value for a field the script declared, checked and converted as a field
// declared in C++ with the same type would be.
Value convert(const TypeDesc& t, const Value& v) {
  // Null is settled before the switch, so no codec or record conversion below sees it.
  if (v.is_null()) {
    if (t.nullable || t.tag == TypeDesc::Tag::Any) return v;
    throw_type_error("none is not an allowed value", "type_error.none.not_allowed");
  }
  switch (t.tag) {
    case TypeDesc::Tag::String:
      return Value(Codec<std::string>::from(v));
    case TypeDesc::Tag::Integer:
      return Value(Codec<std::int64_t>::from(v));
    case TypeDesc::Tag::Number:
      return Value(Codec<double>::from(v));
    case TypeDesc::Tag::Boolean:
      return Value(Codec<bool>::from(v));
    case TypeDesc::Tag::Map:
      if (!v.is_object()) throw_type_error("value is not a valid dict", "type_error.dict");
      return v;
    case TypeDesc::Tag::Any:
      return v;
    case TypeDesc::Tag::Record:
      return Value(::tavrel::detail::record_from_value(v, t.kind()));
    case TypeDesc::Tag::Kind:
      return Value(::tavrel::detail::kind_from_value(v, t.kind()));
    case TypeDesc::Tag::List:
      return convert_list(t, v);
  }
  return v;
}

// The field type of an annotation, as the runtime describes it:
// ("str",), ("int",), ("float",), ("bool",), ("dict",), ("any",),
// ("record", cls), ("kind", cls), ("list", inner), ("optional", inner).
TypeDesc type_of(py::handle spec) {
  py::tuple t = py::reinterpret_borrow<py::tuple>(spec);
  const std::string tag = from_py_str(t[0]);
  if (tag == "str") return {TypeDesc::Tag::String};
  if (tag == "int") return {TypeDesc::Tag::Integer};
  if (tag == "float") return {TypeDesc::Tag::Number};
  if (tag == "bool") return {TypeDesc::Tag::Boolean};
  if (tag == "dict") return {TypeDesc::Tag::Map};
  if (tag == "optional") {
    // Optional is a flag on the inner type, not a type around it: ("optional", ("list", ("int",)))
    // becomes a nullable List whose items are Integers that may not be null.
    TypeDesc inner = type_of(t[1]);
    inner.nullable = true;
    return inner;
  }
  if (tag == "list") {
    TypeDesc list{TypeDesc::Tag::List};
    list.items = std::make_shared<const TypeDesc>(type_of(t[1]));
    return list;
  }
  if (tag == "record" || tag == "kind") {
    // A field type names its kind by accessor: the nearest kind that has one.
    KindInfoFn declared = nullptr;
    // Script kinds have no accessor, so the walk starts at the nearest C++ kind: a field annotated
    // with a script class is checked against that class's C++ ancestor. At each level the kinds
    // offered by name come first, then the script bases, which need not be among them.
    for (const KindInfo* k = &cxx_kind(detail::kind_of_class(t[1])); k && !declared; k = k->base) {
      declared = detail::offered_kinds().find_function(k->name);
      for (const auto& b : bases())
        if (!declared && &b.kind() == k) declared = b.kind;
    }
    if (!declared) return {TypeDesc::Tag::Any, true};
    return {tag == "record" ? TypeDesc::Tag::Record : TypeDesc::Tag::Kind, false, declared};
  }
  return {TypeDesc::Tag::Any, true};
}

FieldInfo slot_field(const std::string& name, TypeDesc type, std::size_t slot) {
  FieldInfo f;
  f.name = name;
  append_json_string(f.json_key, f.name);
  f.json_key += ": ";
  f.type = std::move(type);
  // The lambda holds the slot's number, not an address, so the field can be copied into derived
  // kinds and used on any of their records. The conversion runs before the store, so a refused
  // value leaves the old one in place.
  f.assign = [slot](Record& r, const Value& v, const FieldInfo& info) { state_of(r).values.at(slot) = convert(info.type, v); };
  f.get = [slot](const Record& r) { return state_of(r).values.at(slot); };
  f.write = [slot](const Record& r, JsonWriter& w, const FieldInfo&) { w.value(state_of(r).values.at(slot).to_json()); };
  return f;
}

// Fields of the C++ kind beyond those of the script base live in the
// record's delegate.
void move_to_delegate(FieldInfo& f) {
  // The capture copies the original function before f.assign is overwritten; calling through
  // f.assign instead would make the wrapper call itself. get and write below do the same.
  f.assign = [assign = f.assign](Record& r, const Value& v, const FieldInfo& info) {
    assign(*state_of(r).delegate, v, info);
  };
  f.get = [get = f.get](const Record& r) { return get(*state_of(r).delegate); };
  f.write = [write = f.write](const Record& r, JsonWriter& w, const FieldInfo& info) {
    write(*state_of(r).delegate, w, info);
  };
}

[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

}  // namespace

void ScriptState::init(const std::shared_ptr<const ScriptKind>& k) {
  kind = k;
  cls = py::reinterpret_borrow<py::object>(k->cls);
  // One slot for each field declared along the whole chain of script classes, null until make
  // applies the defaults or a caller assigns.
  values.assign(k->slots, Value());
  if (k->needs_delegate) delegate = k->cxx_base->make();
}

ScriptState ScriptState::copy() const {
  // The member-wise copy still shares the delegate and the attribute dict with the original, so
  // both are replaced below. The dict's copy is shallow: the objects it holds stay shared.
  ScriptState out = *this;
  if (delegate) out.delegate = delegate->clone();
  if (private_attributes) out.private_attributes = private_attributes.attr("copy")();
  return out;
}

ScriptKind::ScriptKind() { live_kinds().insert(this); }
ScriptKind::~ScriptKind() { live_kinds().erase(this); }

const ScriptKind* as_script_kind(const KindInfo& kind) {
  // Membership in the set is what makes the static_cast valid; the address is looked up without
  // reading the object.
  return live_kinds().count(&kind) ? static_cast<const ScriptKind*>(&kind) : nullptr;
}

const ScriptKind* script_kind_of(const Record& record) { return as_script_kind(record.kind()); }

const KindInfo& cxx_kind(const KindInfo& kind) {
  const KindInfo* k = &kind;
  while (as_script_kind(*k) && k->base) k = k->base;
  return *k;
}

// These forward to the functions of bindings.h, so that code binding the engine needs only
// script_kinds.h.
py::object class_of(const KindInfo& kind) { return detail::class_of(kind); }
py::object to_python(const Value& value) { return detail::to_python(value); }
Value from_python(py::handle object) { return detail::from_python(object); }
std::string from_py_str(py::handle text) { return detail::from_py_str(text); }
py::object borrow_record(Record& record) { return detail::borrow_record(record); }
void release_borrowed(py::handle wrapper) { detail::release_borrowed(wrapper); }
py::object view_of(const RecordPtr& record) { return detail::view_of(record); }
py::str to_py_str(std::string_view text) { return detail::to_py_str(text); }

namespace detail {

void define_script_kind(py::handle cls, py::handle base_cls, py::list fields, py::list redeclared, py::list methods) {
  const std::string class_name = from_py_str(cls.attr("__name__"));
  const KindInfo& base = kind_of_class(base_cls);
  const ScriptBase* script_base = nullptr;
  // Walks from the direct base upwards, so the nearest kind that scripts may subclass wins. Kinds
  // are compared by address, not by name.
  for (const KindInfo* k = &base; k && !script_base; k = k->base) {
    for (const auto& candidate : bases()) {
      if (&candidate.kind() == k) {
        script_base = &candidate;
        break;
      }
    }
  }
  if (!script_base)
    type_error("class " + class_name + ": " + base.name +
               " cannot be subclassed in a script (steps, policies and context providers can)");

  auto kind = std::make_shared<ScriptKind>();
  kind->name = class_name;
  kind->module = from_py_str(cls.attr("__module__"));
  kind->base = &base;
  kind->fields = base.fields;
  kind->cxx_base = &cxx_kind(base);
  kind->script_base = script_base;
  const KindInfo& script_base_kind = script_base->kind();
  if (const ScriptKind* parent = as_script_kind(base)) {
    // The fields copied from a script parent already point at its slots or at the delegate.
    // Wrapping them again would look for a delegate inside the delegate, so only the parent's
    // bookkeeping is taken over.
    kind->slots = parent->slots;
    kind->defaults = parent->defaults;
    kind->overridden = parent->overridden;
    kind->needs_delegate = parent->needs_delegate;
  } else if (&base != &script_base_kind) {
    // The kind's own record holds its fields and gives its behaviour.
    if (base.is_abstract())
      type_error("class " + class_name + ": " + base.name + " is abstract and cannot be subclassed in a script");
    kind->needs_delegate = true;
    for (auto& f : kind->fields) {
      // Fields the script base also has stay on the script's record itself; only the others are
      // redirected.
      if (!script_base_kind.field(f.name)) move_to_delegate(f);
    }
  }
  // Added to what the parent class overrides, so overrides() also answers for inherited methods.
  for (auto m : methods) kind->overridden.insert(from_py_str(m));
  for (const std::string& m : script_base->refused) {
    if (!kind->overridden.count(m)) continue;
    const std::string& base_name = script_base->kind().name;
    std::string allowed;
    for (const auto& a : script_base->methods) allowed += (allowed.empty() ? "" : " and ") + a;
    type_error("class " + class_name + ": " + m + " cannot be overridden: the server always uses " + base_name +
               "'s own (a script's " + base_name + " may override " + allowed + ")");
  }

  auto set_default = [&](const std::string& name, Value value) {
    auto& d = kind->defaults;
    // Keeps one default per name, the latest. With x=1 and y=2 inherited, a new x=3 leaves y=2,
    // x=3.
    d.erase(std::remove_if(d.begin(), d.end(), [&](const auto& p) { return p.first == name; }), d.end());
    d.emplace_back(name, std::move(value));
  };
  auto value_of = [&](py::handle object, const std::string& field) {
    try {
      return from_python(object);
    } catch (const UnsupportedValue& e) {
      type_error("class " + class_name + ": the default of " + field + " cannot be held by a record (" + e.what() + ")");
    }
  };
  // Each item is a (name, default) pair: the field keeps its type and place, gets a new default
  // and is no longer required.
  for (auto item : redeclared) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = from_py_str(t[0]);
    for (auto& f : kind->fields)
      if (f.name == name) f.required = false;
    set_default(name, value_of(t[1], name));
  }
  for (auto item : fields) {
    // (name, type, has_default, default)
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = from_py_str(t[0]);
    const bool has_default = t[2].cast<bool>();
    // Annotating an inherited name again adds no slot and leaves its type alone; only its default
    // and whether it is required can change. The pointer stays valid because fields grows only
    // when nothing was found.
    FieldInfo* existing = nullptr;
    for (auto& f : kind->fields)
      if (f.name == name) existing = &f;
    if (!existing) {
      // New slots follow the parent's: with 2 inherited slots the first new field gets slot 2 and
      // slots becomes 3.
      FieldInfo f = slot_field(name, type_of(t[1]), kind->slots++);
      f.required = !has_default;
      kind->fields.push_back(std::move(f));
    } else if (!has_default) {
      existing->required = true;
    }
    if (has_default) {
      if (existing) existing->required = false;
      set_default(name, value_of(t[3], name));
    }
  }

  kind->cls = cls.ptr();
  // The function is stored in the kind itself, so a strong pointer here would be a cycle that
  // keeps the kind alive for good.
  std::weak_ptr<const ScriptKind> weak = kind;
  kind->make = [weak]() -> RecordPtr {
    auto k = weak.lock();
    if (!k) throw std::logic_error("the script that defined this kind has been unloaded");
    // The script base's make sets up the ScriptState, which the assignments after it need.
    RecordPtr r = k->script_base->make(k);
    for (const auto& [name, value] : k->defaults) {
      const FieldInfo* f = k->field(name);
      if (f) f->assign(*r, value, *f);
    }
    return r;
  };
  // Defaults are checked once, here, so a bad one names the class.
  try {
    // Needs cls and make set above, since making a record takes a reference to the class. The
    // trial record is dropped at once.
    kind->make();
  } catch (const FieldError& e) {
    std::string where = e.items.empty() || e.items.front().loc.empty() ? "" : e.items.front().loc.front() + ": ";
    type_error("class " + class_name + ": invalid default value: " + where + e.what());
  }

  py::list names;
  for (const auto& f : kind->fields) names.append(f.name);
  // The capsule owns a heap copy of the shared pointer and deletes it when the class goes. Its
  // name must match in the destructor, as PyCapsule_GetPointer returns null for a different one.
  auto* holder = new std::shared_ptr<const ScriptKind>(kind);
  py::capsule capsule(holder, "tavrel.ScriptKind",
                      [](PyObject* c) { delete static_cast<std::shared_ptr<const ScriptKind>*>(PyCapsule_GetPointer(c, "tavrel.ScriptKind")); });
  // Attached only after every check has passed: when one throws earlier, the local pointer is the
  // last owner, and the kind is destroyed and leaves live_kinds.
  py::setattr(cls, "__tavrel_kind__", capsule);
  py::setattr(cls, "__fields__", py::tuple(names));
}

}  // namespace detail

}  // namespace tavrel::python
