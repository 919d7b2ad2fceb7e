#pragma once
// Kinds that a configuration script defines by subclassing a kind of the
// server (`class CommitStep(Step): ...`). Such a kind belongs to the script's
// load: it is never registered, and it lives as long as its Python class,
// which records of the kind keep alive.
//
// The engine says which kinds scripts may subclass (steps, policies, context
// providers) and makes their records (ScriptBase, in the KindRegistry the
// interpreter was handed); this folder
// turns the class's annotations into fields and keeps the values of the
// fields the script declares. Includes pybind11: for the files that bind the
// engine to scripts only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "libs/python/kind_registry.h"
#include "models/record.h"
#include "models/value.h"

namespace tavrel::python {

struct ScriptKind : KindInfo {
  ScriptKind();
  ~ScriptKind();
  ScriptKind(const ScriptKind&) = delete;
  ScriptKind& operator=(const ScriptKind&) = delete;

  PyObject* cls = nullptr;                 // borrowed: the class owns its kind
  const KindInfo* cxx_base = nullptr;      // the nearest kind declared in C++
  const ScriptBase* script_base = nullptr;
  std::size_t slots = 0;                   // fields the scripts declared
  std::vector<std::pair<std::string, Value>> defaults;  // applied by make
  std::set<std::string> overridden;        // methods of script_base the class defines
  bool needs_delegate = false;             // cxx_base has fields beyond script_base's

  bool overrides(const std::string& method) const { return overridden.count(method) > 0; }
};

// What each record of a script kind holds besides the fields of its C++ class.
struct ScriptState {
  std::shared_ptr<const ScriptKind> kind;
  pybind11::object cls;     // keeps the class, and through it the kind, alive
  std::vector<Value> values;
  // A record of cxx_base holding the fields it declares beyond the script
  // base's; its run is the inherited behaviour.
  RecordPtr delegate;
  // The script's private attributes (`self._x`): the `__dict__` of every
  // Python object made for the record, so they last as long as the record
  // does, whichever object a call gets. Never part of the JSON form.
  pybind11::object private_attributes;

  void init(const std::shared_ptr<const ScriptKind>& k);
  // A copy for a copied record: the delegate and the private attributes
  // copied too.
  ScriptState copy() const;
};

// Records of script kinds implement this so their fields can be reached.
class ScriptRecord {
 public:
  virtual ~ScriptRecord() = default;
  virtual ScriptState& script_state() = 0;
  const ScriptState& script_state() const { return const_cast<ScriptRecord*>(this)->script_state(); }
};

// The script kind `kind` is, or null for the kinds declared in C++.
const ScriptKind* as_script_kind(const KindInfo& kind);
// The script kind of a record, or null.
const ScriptKind* script_kind_of(const Record& record);

// The nearest kind declared in C++ (itself for those).
const KindInfo& cxx_kind(const KindInfo& kind);

// The Python class of a kind.
pybind11::object class_of(const KindInfo& kind);

// A record as its Python object, and back.
pybind11::object to_python(const Value& value);
Value from_python(pybind11::handle object);
std::string from_py_str(pybind11::handle text);
pybind11::str to_py_str(std::string_view text);

// A read-only Python object for a record that the caller does not own: valid
// until release_borrowed, which detaches it (a script that kept it then gets
// an error saying so instead of a dangling record). view_of gives the same
// read-only kind of object for an owned record: setting a field of it, or of
// a record reached through it, raises AttributeError.
pybind11::object borrow_record(Record& record);
void release_borrowed(pybind11::handle wrapper);
pybind11::object view_of(const RecordPtr& record);

namespace detail {
// `_define_script_kind(cls, base, fields, redeclared)` of the runtime.
void define_script_kind(pybind11::handle cls, pybind11::handle base, pybind11::list fields,
                        pybind11::list redeclared, pybind11::list methods);
}  // namespace detail

}  // namespace tavrel::python
