#pragma once
// Internal to libs/python: the generated `tavreldev` package and the
// conversions between Python objects and record values. Only the files of
// this folder include pybind11.

#include <pybind11/pybind11.h>

#include "libs/python/kind_registry.h"
#include "models/record.h"
#include "models/value.h"

namespace tavrel::python::detail {

namespace py = pybind11;

// Defines `_Record` and `_build` in `runtime` (before the runtime source runs).
void define_record_class(py::module_& runtime);

// Builds the `tavreldev` package and its sub-modules from the kinds the
// interpreter was handed into sys.modules (after the runtime source ran).
void build_tavreldev(py::module_& runtime);

// The kinds the interpreter was handed when it started.
const KindRegistry& offered_kinds();

// A record's value as a Python object: records as their wrappers (the same
// wrapper for as long as it lives), kinds as their classes.
py::object to_python(const Value& value);

// Throws UnsupportedValue for objects no record field can hold.
Value from_python(py::handle object);

struct UnsupportedValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kind of a generated class or of a class a script defined.
const KindInfo& kind_of_class(py::handle cls);
const KindInfo* find_kind_of_class(py::handle cls);

py::object borrow_record(Record& record);
void release_borrowed(py::handle wrapper);
py::object view_of(const RecordPtr& record);

// The class generated for `kind` (the script's class for a script kind).
py::object class_of(const KindInfo& kind);

// Text of a Python str, or of a C++ string as a Python str; invalid UTF-8
// and lone surrogates pass through as surrogate escapes, like file names.
py::str to_py_str(std::string_view text);
std::string from_py_str(py::handle text);

}  // namespace tavrel::python::detail
