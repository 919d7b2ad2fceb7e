/*
 * Lets Python scripts use the program's C++ records as Python objects. A wrapper points at its
 * record, so get_field and set_field work on the record itself, while to_python and from_python
 * carry values across. wrap returns one remembered, changeable wrapper per record; view makes a
 * fresh read-only one and passes that mark on to the records reached through it. Handles and
 * caches shared by these functions sit in one Bindings object. define_record_class has to run
 * first, because BaseRecord must build on the _Record class it adds; build_tavreldev then takes
 * the runtime module's classes and assembles the tavreldev package.
 */
#include "libs/python/bindings.h"

#include <unordered_map>

#include "libs/python/script_kinds.h"

namespace tavrel::python::detail {

namespace {

// What a wrapper holds; null only between __new__ and the end of __init__,
// and once a lent record has been given back (`detached`).
struct PyRecord {
  RecordPtr record;
  // A view of the session's own records: read, never changed, and so are the
  // records reached through it.
  bool read_only = false;
  // Tells the two reasons for a null record apart, so that record_of can say whether the object
  // was given back or never built.
  bool detached = false;
};

// Lives as long as the interpreter, which is never shut down; deliberately
// never destroyed, so no Python object is released after the interpreter's
// state is gone at exit.
struct Bindings {
  // This and record_init are filled by define_record_class, the next four by build_tavreldev.
  // Until then they are null handles, and creating a class or a wrapper cannot work.
  py::object record_type;       // _Record
  py::object record_init;       // _Record.__init__
  py::object base_record;       // BaseRecord
  py::object kind_meta;         // KindMeta
  py::object validation_error;  // tavreldev.ValidationError
  py::object field_list;        // FieldList: a list field read live
  // Filled on demand by class_of. The references here keep the classes alive, which is what makes
  // the bare PyObject* keys of `kinds` valid.
  std::unordered_map<const KindInfo*, py::object> classes;
  std::unordered_map<PyObject*, const KindInfo*> kinds;  // class -> kind
  // Record -> weak reference to its live wrapper, so a record read twice is
  // the same Python object (`a.models is a.models`).
  std::unordered_map<const Record*, py::object> wrappers;
};

Bindings& bindings() {
  static Bindings* b = new Bindings();
  return *b;
}

// Turns the C++ exception into the Python one scripts can catch. Only the message text crosses
// over; the separate error items do not.
[[noreturn]] void raise_validation_error(const ValidationError& e) {
  PyErr_SetString(bindings().validation_error.ptr(), e.what());
  throw py::error_already_set();
}

// The gate for reading or changing a record. It raises AttributeError rather than another type
// because __getattr__ leads here: hasattr() on an unbuilt or detached object then answers False
// instead of failing.
Record& record_of(py::handle self) {
  auto& holder = self.cast<PyRecord&>();
  if (!holder.record) {
    if (holder.detached)
      throw py::attribute_error(
          "this " + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
          " is detached: a policy's config and history can be read only while its next runs; read what you need "
          "there instead of keeping them");
    throw py::attribute_error("the record is not built yet");
  }
  return *holder.record;
}

bool is_read_only(py::handle self) { return self.cast<PyRecord&>().read_only; }

}  // namespace

// Returns null, with no Python error left pending, when the class has no kind. Classes made by
// class_of are found by address; a script's class carries a capsule in its own dictionary, and the
// pointer returned from there is valid as long as that capsule's holder keeps the kind.
const KindInfo* find_kind_of_class(py::handle cls) {
  auto& kinds = bindings().kinds;
  if (auto it = kinds.find(cls.ptr()); it != kinds.end()) return it->second;
  // A class a script defined holds its kind; only its own, not a parent's.
  if (!PyType_Check(cls.ptr())) return nullptr;
  // The type's dictionary is read directly because an ordinary attribute look-up would also search
  // the parents, and a subclass would then pass for its parent's kind.
  PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  PyObject* capsule = own ? PyDict_GetItemString(own, "__tavrel_kind__") : nullptr;
  if (!capsule || !PyCapsule_CheckExact(capsule)) return nullptr;
  auto* holder = static_cast<std::shared_ptr<const python::ScriptKind>*>(PyCapsule_GetPointer(capsule, "tavrel.ScriptKind"));
  if (!holder) {
    // A capsule with another name makes PyCapsule_GetPointer set an error. It must be cleared, or
    // it would surface later in an unrelated Python call.
    PyErr_Clear();
    return nullptr;
  }
  return holder->get();
}

const KindInfo& kind_of_class(py::handle cls) {
  if (const KindInfo* k = find_kind_of_class(cls)) return *k;
  throw py::type_error("not a tavreldev kind");
}

// The reverse of to_py_str. Plain UTF-8 is tried first; it fails on lone surrogates, which is how
// to_py_str represents bytes that are not UTF-8. The second attempt restores them: byte 0xFF
// becomes U+DCFF on the way to Python and 0xFF again here. A surrogate outside U+DC80 to U+DCFF,
// such as U+D800, still raises. The explicit size keeps embedded NUL characters.
std::string from_py_str(py::handle text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size);
  PyErr_Clear();
  py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

namespace {

std::string str_of(py::handle text) { return from_py_str(text); }

// A script record's private attributes live in the record: every Python
// object made for it shares one `__dict__`.
void share_private_attributes(py::handle wrapper, const RecordPtr& record) {
  auto* script = dynamic_cast<ScriptRecord*>(record.get());
  if (!script) return;
  py::object& kept = script->script_state().private_attributes;
  if (kept) {
    if (PyObject_GenericSetDict(wrapper.ptr(), kept.ptr(), nullptr) != 0) throw py::error_already_set();
    return;
  }
  PyObject* own = PyObject_GenericGetDict(wrapper.ptr(), nullptr);
  if (!own) throw py::error_already_set();
  // PyObject_GenericGetDict returns a new reference, so it is taken over without another
  // increment.
  kept = py::reinterpret_steal<py::object>(own);
}

// Lets wrap find this wrapper again without keeping it alive: the map holds a weak reference,
// whose callback removes the entry when the wrapper dies. Without the callback, an entry would
// stay behind under an address that a later record may be given.
void remember_wrapper(py::handle wrapper, const Record* key) {
  auto& b = bindings();
  py::cpp_function forget([key](py::handle ref) {
    auto& wrappers = bindings().wrappers;
    auto it = wrappers.find(key);
    // Only this wrapper's entry: the record may have a newer wrapper already.
    if (it != wrappers.end() && it->second.ptr() == ref.ptr()) wrappers.erase(it);
  });
  b.wrappers[key] = py::weakref(wrapper, forget);
}

// Returns the live wrapper if there is one, so identity and changes are shared. A weak reference
// whose object is gone yields None; then a new wrapper is made and replaces the entry.
py::object wrap(const RecordPtr& record) {
  auto& b = bindings();
  if (auto it = b.wrappers.find(record.get()); it != b.wrappers.end()) {
    py::object live = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(it->second.ptr()));
    if (!live.is_none()) return live;
  }
  py::object cls = class_of(record->kind());
  py::object wrapper = cls.attr("__new__")(cls);
  // Calls _Record's own __init__, not that of the class, which is the one taking a script's
  // keyword arguments. pybind11 needs this call to create the PyRecord; the cast on the next line
  // has nothing to refer to before it.
  b.record_init(wrapper);
  wrapper.cast<PyRecord&>().record = record;
  share_private_attributes(wrapper, record);
  remember_wrapper(wrapper, record.get());
  return wrapper;
}

// A read-only view: never the cached wrapper, which a script may change.
py::object view(const RecordPtr& record) {
  auto& b = bindings();
  py::object cls = class_of(record->kind());
  py::object wrapper = cls.attr("__new__")(cls);
  b.record_init(wrapper);
  auto& holder = wrapper.cast<PyRecord&>();
  holder.record = record;
  holder.read_only = true;
  share_private_attributes(wrapper, record);
  return wrapper;
}

py::object to_python_as(const Value& value, bool read_only);

// Keyword arguments or an assigned value as named values; values no field can
// hold fail like any other invalid field.
Value::Object named_values(const KindInfo& kind, const py::dict& kwargs) {
  Value::Object values;
  values.reserve(kwargs.size());
  std::vector<ErrorItem> errors;
  for (auto [key, value] : kwargs) {
    std::string name = str_of(key);
    if (!kind.field(name)) {
      if (offered_kinds().refuses_unknown_arguments(kind))
        throw py::type_error(kind.name + "() got an unexpected keyword argument '" + name + "'");
      continue;  // members that are not fields are ignored
    }
    try {
      values.emplace_back(name, from_python(value));
    } catch (const UnsupportedValue& e) {
      errors.push_back({{name}, e.what(), "type_error"});
    }
  }
  if (!errors.empty()) raise_validation_error(ValidationError(kind.name, std::move(errors)));
  return values;
}

// The work behind a script's constructor call, reached as `_build`. The kind comes from the exact
// class of `self`, so a class without a kind of its own raises TypeError. The record is stored
// only after kind.build succeeds; on failure the wrapper stays unbuilt.
void build(py::handle self, const py::dict& kwargs) {
  const KindInfo& kind = kind_of_class(py::type::handle_of(self));
  Value::Object values = named_values(kind, kwargs);
  RecordPtr record;
  try {
    record = kind.build(values);
  } catch (const ValidationError& e) {
    raise_validation_error(e);
  }
  self.cast<PyRecord&>().record = record;
  share_private_attributes(self, record);
  remember_wrapper(self, record.get());
}

// Python calls __getattr__ only after the normal look-up has failed, so methods and private
// attributes in `__dict__` do not come here. Dunder names are turned away before record_of, which
// gives them the usual message even on an unbuilt object.
py::object get_field(py::handle self, const std::string& name) {
  // Dunder look-ups (copy, pickle, IPython probing) never name a field.
  if (name.size() > 1 && name[0] == '_' && name[1] == '_')
    throw py::attribute_error("'" + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                              "' object has no attribute '" + name + "'");
  Record& record = record_of(self);
  if (const FieldInfo* f = record.kind().field(name)) {
    Value value = f->get(record);
    // A list read from a record is a copy; a live view lets `append` and the
    // like reach the record, checked as an assignment of the whole list.
    if (value.is_array()) return bindings().field_list(self, py::str(name));
    return to_python_as(value, is_read_only(self));
  }
  throw py::attribute_error("'" + record.kind().name + "' object has no attribute '" + name + "'");
}

// Checks run in a fixed order: the read-only test comes first so that a view refuses private names
// too, since its `__dict__` may be the one shared with the changeable wrapper. Private names come
// before record_of, so they can be set while the record is not built yet.
void set_field(py::handle self, const py::str& name_object, py::handle value) {
  std::string name = str_of(name_object);
  if (is_read_only(self)) {
    const std::string kind = str_of(py::type::handle_of(self).attr("__name__"));
    PyErr_SetString(PyExc_AttributeError,
                    ("cannot set " + kind + "." + name +
                     ": the session's history (sdk.history) and the config and history a policy's next receives "
                     "are read-only")
                        .c_str());
    throw py::error_already_set();
  }
  if (!name.empty() && name[0] == '_') {
    // Private state of the script's own, in the object's `__dict__` (which a
    // script record keeps, see share_private_attributes).
    if (PyObject_GenericSetAttr(self.ptr(), name_object.ptr(), value.ptr()) != 0) throw py::error_already_set();
    return;
  }
  Record& record = record_of(self);
  if (!record.kind().field(name)) {
    PyErr_SetString(PyExc_ValueError, ("\"" + record.kind().name + "\" object has no field \"" + name + "\"").c_str());
    throw py::error_already_set();
  }
  // A value that no record can hold is reported as a ValidationError naming the field, so a script
  // sees the same exception type whether the conversion or record.set refuses it.
  Value converted;
  try {
    converted = from_python(value);
  } catch (const UnsupportedValue& e) {
    raise_validation_error(ValidationError(record.kind().name, {{{name}, e.what(), "type_error"}}));
  }
  try {
    record.set(name, converted);
  } catch (const ValidationError& e) {
    raise_validation_error(e);
  }
}

std::string repr_of(py::handle self) {
  const auto& holder = self.cast<PyRecord&>();
  std::string name = py::str(py::type::handle_of(self).attr("__name__"));
  // Must not raise, since a repr is often wanted while something else is failing. A detached
  // object also ends here, as its record has been reset.
  if (!holder.record) return name + "(<not built>)";
  std::string out = name + "(";
  bool first = true;
  for (const auto& f : holder.record->kind().fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name + "=" + str_of(py::repr(to_python(f.get(*holder.record))));
  }
  return out + ")";
}

// The plain list a live list view reads.
py::object field_value(py::handle self, const std::string& name) {
  Record& record = record_of(self);
  const FieldInfo* f = record.kind().field(name);
  if (!f) throw py::attribute_error("'" + record.kind().name + "' object has no attribute '" + name + "'");
  return to_python_as(f->get(record), is_read_only(self));
}

// Returning NotImplemented leaves the decision to Python, which tries the other operand and then
// raises TypeError.
py::object rshift(py::handle self, py::handle other) {
  auto& b = bindings();
  if (!py::isinstance(other, b.record_type)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  const RecordPtr& left = self.cast<PyRecord&>().record;
  const RecordPtr& right = other.cast<PyRecord&>().record;
  if (!left || !right) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // Hooks are tried in order and the first whose kind covers both operands decides. If it fails
  // validation, that error is raised and no later hook is tried.
  for (const auto& hook : offered_kinds().rshift_hooks()) {
    const KindInfo& kind = hook.kind();
    if (!left->kind().is_subkind_of(kind) || !right->kind().is_subkind_of(kind)) continue;
    try {
      return wrap(hook.op(left, right));
    } catch (const ValidationError& e) {
      raise_validation_error(e);
    }
  }
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

py::object equals(py::handle self, py::handle other) {
  if (!py::isinstance(other, bindings().record_type)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  const auto& a = self.cast<PyRecord&>().record;
  const auto& b = other.cast<PyRecord&>().record;
  // With at least one record absent, this is true only when both are: two unbuilt objects are
  // equal, a built and an unbuilt one are not.
  if (!a || !b) return py::bool_(a == b);
  // Kinds are compared by address first, so records of different kinds are unequal even if their
  // JSON matches, and the JSON is produced only when the kinds agree.
  return py::bool_(&a->kind() == &b->kind() && a->to_json() == b->to_json());
}

std::string type_name_of(py::handle object) {
  return str_of(py::type::handle_of(object).attr("__name__"));
}

std::string describe_fields(const KindInfo& kind) {
  std::string doc = kind.name + " (a Tavrel record; build it with keyword arguments).";
  if (kind.fields.empty()) return doc + "\n\nNo fields.";
  doc += "\n\nFields:";
  for (const auto& f : kind.fields) {
    doc += "\n  " + f.name;
    if (f.required) doc += " (required)";
    if (!f.description.empty()) doc += ": " + f.description;
  }
  return doc;
}

// The sub-module of tavreldev for a kind's place in the source tree ("libs.llm"
// gives tavreldev.libs.llm), created with its parents on first use.
py::module_ submodule(py::module_& top, const std::string& path) {
  py::dict modules = py::module_::import("sys").attr("modules");
  py::module_ current = top;
  std::string full = "tavreldev";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    start = dot == std::string::npos ? path.size() + 1 : dot + 1;
    if (part.empty()) continue;
    full += "." + part;
    if (modules.contains(full)) {
      current = modules[full.c_str()];
      continue;
    }
    py::module_ child = py::reinterpret_steal<py::module_>(PyModule_New(full.c_str()));
    if (!child) throw py::error_already_set();
    // A `__path__`, even an empty one, marks the module as a package, so Python accepts imports of
    // modules below it.
    child.attr("__path__") = py::list();
    child.attr("__package__") = full;
    child.attr("__doc__") = "Tavrel record kinds of the server's " + path.substr(0, dot) + " folder.";
    // Both entries are needed: sys.modules serves `import tavreldev.libs`, the attribute on the
    // parent serves `tavreldev.libs` in an expression.
    modules[full.c_str()] = child;
    current.attr(part.c_str()) = child;
    current = child;
  }
  return current;
}

}  // namespace

// Accepts bytes that are not UTF-8 by mapping each to a surrogate that from_py_str turns back, so
// text survives the round trip unchanged.
py::str to_py_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object to_python(const Value& value) { return to_python_as(value, false); }

namespace {

// Lists and dicts are built as new Python objects, and the read-only mark goes down with the
// recursion, so a record nested at any depth in a view's value is a view too. The last branch is a
// kind, which becomes its Python class.
py::object to_python_as(const Value& value, bool read_only) {
  return std::visit(
      [read_only](const auto& x) -> py::object {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return py::none();
        else if constexpr (std::is_same_v<X, bool>) return py::bool_(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) return py::int_(x);
        else if constexpr (std::is_same_v<X, double>) return py::float_(x);
        else if constexpr (std::is_same_v<X, std::string>) return to_py_str(x);
        else if constexpr (std::is_same_v<X, Value::Array>) {
          py::list out;
          for (const auto& e : x) out.append(to_python_as(e, read_only));
          return out;
        } else if constexpr (std::is_same_v<X, Value::Object>) {
          py::dict out;
          for (const auto& [k, e] : x) out[to_py_str(k)] = to_python_as(e, read_only);
          return out;
        } else if constexpr (std::is_same_v<X, RecordPtr>) {
          if (!x) return py::none();
          return read_only ? view(x) : wrap(x);
        } else return class_of(*x);
      },
      value.storage());
}

}  // namespace

// The order of the tests matters: bool is a subclass of int in Python, so True has to be caught
// before the integer test or it would arrive as 1. Throws UnsupportedValue for what a record
// cannot hold; callers turn that into an error that names the field.
Value from_python(py::handle object) {
  PyObject* o = object.ptr();
  if (o == Py_None) return Value();
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      // -1 is both a valid result and the error mark, so only a pending Python error tells them
      // apart.
      if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
      return Value(static_cast<std::int64_t>(i));
    }
    // Beyond 64 bits: a number field takes it, an integer field refuses it.
    double d = PyLong_AsDouble(o);
    // 2**63 does not fit in 64 bits and becomes the double 9223372036854775808.0; 10**400 exceeds
    // a double as well, so Python's OverflowError is replaced by UnsupportedValue.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw UnsupportedValue("integer too large");
    }
    return Value(d);
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return Value(str_of(object));
  auto& b = bindings();
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Value::Array out;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(object);
    out.reserve(seq.size());
    for (auto item : seq) out.push_back(from_python(item));
    return Value(std::move(out));
  }
  // A live list view is not a Python list, so its current items are fetched and converted as one.
  // The first test covers the time before build_tavreldev has set field_list.
  if (b.field_list && py::isinstance(object, b.field_list)) return from_python(object.attr("_items")());
  if (PyDict_Check(o)) {
    Value::Object out;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(object)) {
      // Keys that are not strings are stored under their str() text, so 1 becomes "1".
      std::string key = PyUnicode_Check(k.ptr()) ? str_of(k) : str_of(py::str(k));
      out.emplace_back(std::move(key), from_python(v));
    }
    return Value(std::move(out));
  }
  if (py::isinstance(object, b.record_type)) {
    const auto& holder = object.cast<PyRecord&>();
    if (!holder.record) throw UnsupportedValue("the record is not built yet");
    return Value(holder.record);
  }
  if (PyType_Check(o)) {
    if (const KindInfo* k = find_kind_of_class(object)) return Value(k);
    throw UnsupportedValue("class " + str_of(py::handle(o).attr("__name__")) + " is not a tavreldev kind");
  }
  throw UnsupportedValue("a value of type '" + type_name_of(object) + "' cannot be held by a record");
}

// Script kinds bring their own class. For the others the class is made once and cached, the base's
// first, so issubclass in Python follows the base chain of the C++ kinds.
py::object class_of(const KindInfo& kind) {
  auto& b = bindings();
  if (const python::ScriptKind* script = python::as_script_kind(kind)) return py::reinterpret_borrow<py::object>(script->cls);
  if (auto it = b.classes.find(&kind); it != b.classes.end()) return it->second;
  py::object base = kind.base ? class_of(*kind.base) : b.base_record;
  py::dict ns;
  ns["__module__"] = kind.module.empty() ? std::string("tavreldev") : "tavreldev." + kind.module;
  ns["__qualname__"] = kind.name;
  ns["__kind__"] = kind.name;
  ns["__doc__"] = describe_fields(kind);
  py::list field_names;
  for (const auto& f : kind.fields) {
    field_names.append(f.name);
    // A field named like a method of every record (copy, dict, json) would be
    // hidden by it; a property in the kind's own class comes first.
    if (py::hasattr(b.base_record, f.name.c_str())) {
      std::string name = f.name;
      py::object getter = py::cpp_function([name](py::handle self) { return get_field(self, name); });
      py::object setter =
          py::cpp_function([name](py::handle self, py::handle v) { set_field(self, py::str(name), v); });
      ns[f.name.c_str()] = py::module_::import("builtins").attr("property")(getter, setter);
    }
  }
  ns["__fields__"] = py::tuple(field_names);
  py::object cls = b.kind_meta(kind.name, py::make_tuple(base), ns);
  b.classes.emplace(&kind, cls);
  // Registers the way back from class to kind, which find_kind_of_class needs to build an instance
  // or to accept the class as a value.
  b.kinds.emplace(cls.ptr(), &kind);
  return cls;
}

void define_record_class(py::module_& runtime) {
  auto& b = bindings();
  py::class_<PyRecord> cls(runtime, "_Record");
  cls.def(py::init<>())
      .def("__getattr__", &get_field)
      .def("__setattr__", &set_field)
      .def("__repr__", &repr_of)
      .def("__eq__", &equals)
      .def("__rshift__", &rshift)
      .def(
          "dict", [](py::handle self) { return to_python(Value::from_json(record_of(self).to_json())); },
          "The record's JSON form as Python values.")
      .def(
          "json", [](py::handle self) { return to_py_str(record_of(self).to_json_text()); },
          "The record's JSON text.")
      .def(
          "copy",
          [](py::handle self) {
            // Its nested records are the session's own: a view's copy is a view.
            RecordPtr copy = record_of(self).clone();
            return is_read_only(self) ? view(copy) : wrap(copy);
          },
          "A new record of the same kind with the same field values (nested records shared).");
  b.record_type = cls;
  b.record_init = cls.attr("__init__");
  runtime.attr("_build") = py::cpp_function(&build);
  runtime.attr("_field_value") = py::cpp_function(&field_value);
  runtime.attr("_define_script_kind") = py::cpp_function(&define_script_kind);
}

// Lends a record that C++ keeps owning. The pointer is set but has no owner, so the wrapper does
// not extend the record's life: the caller has to call release_borrowed before the record goes
// away.
py::object borrow_record(Record& record) {
  // Not remembered: the record is not ours to keep.
  return view(RecordPtr(RecordPtr(), &record));
}

// Ends a loan made by borrow_record. A script may still hold the wrapper; from now on reading its
// fields goes through record_of and raises the "detached" error instead of touching the record.
void release_borrowed(py::handle wrapper) {
  auto& holder = wrapper.cast<PyRecord&>();
  holder.record.reset();
  holder.detached = true;
}

py::object view_of(const RecordPtr& record) { return record ? view(record) : py::none(); }

// Expects a runtime module that already defines the names read here. The handles are set first
// because class_of needs the base class and the metaclass.
void build_tavreldev(py::module_& runtime) {
  auto& b = bindings();
  b.base_record = runtime.attr("BaseRecord");
  b.kind_meta = runtime.attr("KindMeta");
  b.validation_error = runtime.attr("ValidationError");
  b.field_list = runtime.attr("FieldList");

  py::dict modules = py::module_::import("sys").attr("modules");
  py::module_ top = py::reinterpret_steal<py::module_>(PyModule_New("tavreldev"));
  if (!top) throw py::error_already_set();
  top.attr("__path__") = py::list();
  top.attr("__package__") = "tavreldev";
  top.attr("__doc__") =
      "The Tavrel server's record kinds: every kind by name here, and in the sub-module of its "
      "place in the source tree (tavreldev.core, tavreldev.libs.llm, tavreldev.plugins.steps, ...).";
  top.attr("ValidationError") = b.validation_error;
  // Registered in sys.modules, so `import tavreldev` works without a file on disk.
  modules["tavreldev"] = top;

  py::list names;
  names.append("ValidationError");
  std::vector<const KindInfo*> kinds = offered_kinds().all();
  // Base kinds need not be listed themselves; their classes exist all the same.
  for (const KindInfo* k : kinds) {
    for (const KindInfo* base = k->base; base; base = base->base) {
      if (std::find(kinds.begin(), kinds.end(), base) == kinds.end()) kinds.push_back(base);
    }
  }
  for (const KindInfo* k : kinds) {
    // The order of the list does not matter, as class_of creates a missing base by itself.
    py::object cls = class_of(*k);
    top.attr(k->name.c_str()) = cls;
    names.append(k->name);
    submodule(top, k->module).attr(k->name.c_str()) = cls;
  }
  // Runs after the kinds' classes are in place, so an extension can rely on them, and before
  // `__all__` and the protected list are completed.
  for (const auto& extend : offered_kinds().package_extensions()) extend(top, runtime);
  for (auto name : py::list(runtime.attr("EXPORTED"))) {
    top.attr(name) = runtime.attr(name);
    names.append(name);
  }
  top.attr("__all__") = names;

  // Collected after the extensions have run, so sub-modules they registered are included. The
  // prefix test with its final dot leaves out tavreldev itself, which is added separately.
  py::list protected_namespaces = runtime.attr("PROTECTED");
  protected_namespaces.append(top.attr("__dict__"));
  for (auto item : modules) {
    std::string name = str_of(item.first);
    if (name.rfind("tavreldev.", 0) == 0) protected_namespaces.append(item.second.attr("__dict__"));
  }
  // Set on the metaclass as the last step, once the classes and modules above are complete.
  b.kind_meta.attr("frozen") = true;
}

}  // namespace tavrel::python::detail
