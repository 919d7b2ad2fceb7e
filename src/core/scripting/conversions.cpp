/*
 * Moves values between Python and C++ by way of the common Value type: arguments are turned into a
 * Value and then narrowed to the kind wanted, and results are wrapped in a Value on the way back.
 * Plain text skips Value and goes through Python's str(). Arguments of the wrong kind end in an
 * exception that names the expected kinds.
 */
#include "core/scripting/conversions.h"

#include <stdexcept>

#include "models/filesystem_edits.h"

namespace tavrel::scripting {

std::optional<std::string> optional_text(py::handle o) {
  if (o.is_none()) return std::nullopt;
  return python::from_py_str(py::str(o));
}

// None becomes the text "None" here; optional_text keeps it apart as nullopt.
std::string text(py::handle o) { return python::from_py_str(py::str(o)); }

py::object record_result(RecordPtr r) { return python::to_python(Value(std::move(r))); }

RecordPtr edit_argument(py::handle o, const char* what) {
  Value v;
  try {
    v = python::from_python(o);
  } catch (const std::exception&) {
    // Not a value a record holds: reported below by its type.
  }
  if (v.is_record()) {
    // A record of another kind fails the cast and falls through to the same type error.
    if (auto edit = std::dynamic_pointer_cast<FileSystemEdit>(v.as_record())) return edit;
  }
  throw py::type_error(std::string(what) +
                       " must be a file-system edit (FileEdit, AddFile, DeleteFile, RenameFile, AddDirectory, "
                       "DeleteDirectory, RenameDirectory, DeleteDirectoryRecursive or SequentialFileSystemEdit), not " +
                       python::from_py_str(py::type::handle_of(o).attr("__name__")));
}

ChatMessages messages_argument(py::handle o) { return Codec<ChatMessages>::from(python::from_python(o)); }

py::list messages_result(const ChatMessages& messages) {
  py::list out;
  // Copies each message, since the list's records need shared ownership and `messages` is only
  // borrowed.
  for (const auto& m : messages) out.append(record_copy(m));
  return out;
}

RequestArgs request_args(const py::kwargs& kwargs) {
  boost::json::value json = python::from_python(kwargs).to_json();
  return json.is_object() ? json.as_object() : RequestArgs();
}

py::object json_result(const boost::json::value& v) { return python::to_python(Value::from_json(v)); }

ObservationPtr observation_of(const py::object& result, const std::string& owner) {
  // A null pointer means the run gave no observation, so callers must check before dereferencing.
  if (result.is_none()) return nullptr;
  if (PyUnicode_Check(result.ptr())) return std::make_shared<TextObservation>(python::from_py_str(result));
  Value v = python::from_python(result);
  if (v.is_record()) {
    if (auto o = std::dynamic_pointer_cast<Observation>(v.as_record())) return o;
  }
  if (v.is_object()) {
    auto o = std::make_shared<DictObservation>();
    o->values = v.to_json().as_object();
    return o;
  }
  throw std::runtime_error(owner + ": run must return an Observation, a text, a dict or None, not " + v.type_name());
}

}  // namespace tavrel::scripting
