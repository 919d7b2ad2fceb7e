#pragma once
// Values crossing between a script and the server: texts, records, chat
// messages, request arguments and a step's result.

#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <pybind11/pybind11.h>

#include "core/observation.h"
#include "core/records/chat.h"
#include "libs/llm/llm.h"
#include "libs/python/script_kinds.h"
#include "models/record.h"

namespace tavrel::scripting {

namespace py = pybind11;

std::optional<std::string> optional_text(py::handle o);
std::string text(py::handle o);

// A record argument of kind R: a record of that kind, or a dict of its fields.
template <class R>
std::shared_ptr<R> record_argument(py::handle o, const char* what) {
  Value v = python::from_python(o);
  if (v.is_record()) {
    if (auto r = std::dynamic_pointer_cast<R>(v.as_record())) return r;
  }
  if (v.is_object()) return R::build(v.as_object());
  throw py::type_error(std::string(what) + " must be a " + R::kind_info().name);
}

template <class R>
R record_value(py::handle o, const char* what) {
  return *record_argument<R>(o, what);
}

py::object record_result(RecordPtr r);

// A file-system edit argument (FileEdit, AddFile, ..., SequentialFileSystemEdit).
RecordPtr edit_argument(py::handle o, const char* what);

template <class R>
py::object record_copy(const R& r) {
  return record_result(std::make_shared<R>(r));
}

ChatMessages messages_argument(py::handle o);
py::list messages_result(const ChatMessages& messages);
RequestArgs request_args(const py::kwargs& kwargs);
py::object json_result(const boost::json::value& v);
// What a script's run returned, as the step's observation.
ObservationPtr observation_of(const py::object& result, const std::string& owner);

}  // namespace tavrel::scripting
