/*
 * Gives scripts the Ide class, through which they read a few properties of the IDE connection and
 * make requests of it. A request method turns its Python arguments into C++ values during the call
 * and hands ide_operation a small callable that holds them. Nothing is asked of the IDE yet: the
 * script receives an Operation, and the driver later runs it on the server's loop and resumes the
 * script with the converted result. A bad argument therefore fails at the call, while a failed
 * request shows up at the await.
 */
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/stl.h>

#include "core/scripting/conversions.h"
#include "core/scripting/driver.h"
#include "core/scripting/sdk_bindings.h"

namespace tavrel::scripting {

namespace asio = boost::asio;

namespace {

// Ret is named by the caller and picks the conversion at compile time, so ide_operation<bool>
// gives a Python bool and ide_operation<void> gives None. A type without a branch of its own has
// to be one record_result accepts.
template <class Ret, class F>
py::object ide_operation(const PyIde& i, F call) {
  // Copied out of the wrapper because i is a reference valid only during the binding call, and the
  // operation starts later.
  auto ide = i.ide;
  // The coroutine reads ide and call from the closure, not from its own frame, so the Operation's
  // start function must outlive the run.
  return operation([ide, call]() -> asio::awaitable<py::object> {
    if constexpr (std::is_void_v<Ret>) {
      co_await call(*ide);
      co_return py::none();
    } else {
      Ret r = co_await call(*ide);
      if constexpr (std::is_same_v<Ret, std::string>) co_return python::to_py_str(r);
      else if constexpr (std::is_same_v<Ret, bool>) co_return py::bool_(r);
      else if constexpr (std::is_same_v<Ret, std::vector<std::string>>) {
        // Built element by element so that strings in a list take the same to_py_str path as a
        // single string. An empty vector gives an empty list, not None.
        py::list out;
        for (const auto& s : r) out.append(python::to_py_str(s));
        co_return out;
      } else if constexpr (std::is_same_v<Ret, std::vector<RangeInFile>>) {
        py::list out;
        for (const auto& x : r) out.append(record_copy(x));
        co_return out;
      } else {
        // Record pointers end here, such as the result of editFile or the diff of
        // applyFileSystemEdit.
        co_return record_result(r);
      }
    }
  });
}

}  // namespace

// No constructor is bound, so a script cannot create an Ide itself; it can only use one the server
// casts from a PyIde. The class must be registered before the first such cast, or pybind11 raises.
void define_ide_type(py::module_& runtime) {
  py::class_<PyIde> ide(runtime, "Ide");
  ide.def_property_readonly("workspace_directory", [](const PyIde& i) { return python::to_py_str(i.ide->workspace_directory); })
      .def_property_readonly("unique_id", [](const PyIde& i) { return python::to_py_str(i.ide->unique_id); })
      .def_property_readonly("session_id",
                             [](const PyIde& i) -> py::object {
                               // The session id is optional, and reading it while unset must give
                               // None rather than dereference an empty value.
                               if (!i.ide->session_id) return py::none();
                               return python::to_py_str(*i.ide->session_id);
                             })
      .def("readFile",
           [](const PyIde& i, py::handle path) {
             // The handle is borrowed and keeps nothing alive, so the text is taken now and the
             // closure holds its own string.
             std::string p = text(path);
             return ide_operation<std::string>(i, [p](AbstractIdeProtocolServer& s) { return s.readFile(p); });
           })
      .def("runCommand",
           [](const PyIde& i, py::handle command) {
             std::string c = text(command);
             return ide_operation<std::string>(i, [c](AbstractIdeProtocolServer& s) { return s.runCommand(c); });
           })
      .def(
          "setFileOpen",
          [](const PyIde& i, py::handle path, bool open) {
            std::string p = text(path);
            return ide_operation<void>(i, [p, open](AbstractIdeProtocolServer& s) { return s.setFileOpen(p, open); });
          },
          py::arg("filepath"), py::arg("open") = true)
      .def("showVirtualFile",
           [](const PyIde& i, py::handle name, py::handle contents) {
             std::string n = text(name), c = text(contents);
             return ide_operation<void>(i, [n, c](AbstractIdeProtocolServer& s) { return s.showVirtualFile(n, c); });
           })
      .def(
          "setSuggestionsLocked",
          [](const PyIde& i, py::handle path, bool locked) {
            std::string p = text(path);
            return ide_operation<void>(
                i, [p, locked](AbstractIdeProtocolServer& s) { return s.setSuggestionsLocked(p, locked); });
          },
          py::arg("filepath"), py::arg("locked") = true)
      .def("getOpenFiles",
           [](const PyIde& i) {
             return ide_operation<std::vector<std::string>>(i, [](AbstractIdeProtocolServer& s) { return s.getOpenFiles(); });
           })
      .def("getVisibleFiles",
           [](const PyIde& i) {
             return ide_operation<std::vector<std::string>>(i,
                                                            [](AbstractIdeProtocolServer& s) { return s.getVisibleFiles(); });
           })
      .def("getHighlightedCode",
           [](const PyIde& i) {
             return ide_operation<std::vector<RangeInFile>>(
                 i, [](AbstractIdeProtocolServer& s) { return s.getHighlightedCode(); });
           })
      .def("readRangeInFile",
           [](const PyIde& i, py::handle range) {
             RangeInFile rif = record_value<RangeInFile>(range, "range_in_file");
             return ide_operation<std::string>(i, [rif](AbstractIdeProtocolServer& s) { return s.readRangeInFile(rif); });
           })
      .def("editFile",
           [](const PyIde& i, py::handle edit) {
             FileEditPtr e = record_argument<FileEdit>(edit, "edit");
             return ide_operation<std::shared_ptr<FileEditWithFullContents>>(
                 i, [e](AbstractIdeProtocolServer& s) { return s.editFile(e); });
           })
      .def("applyFileSystemEdit",
           [](const PyIde& i, py::handle edit) {
             // Takes a general RecordPtr where editFile takes a FileEditPtr, so edit_argument
             // decides which kinds of edit are accepted.
             RecordPtr e = edit_argument(edit, "edit");
             return ide_operation<EditDiffPtr>(i, [e](AbstractIdeProtocolServer& s) { return s.applyFileSystemEdit(e); });
           })
      .def("saveFile",
           [](const PyIde& i, py::handle path) {
             std::string p = text(path);
             return ide_operation<void>(i, [p](AbstractIdeProtocolServer& s) { return s.saveFile(p); });
           })
      .def("getUserSecret",
           [](const PyIde& i, py::handle key) {
             std::string k = text(key);
             return ide_operation<std::string>(i, [k](AbstractIdeProtocolServer& s) { return s.getUserSecret(k); });
           })
      .def(
          "highlightCode",
          [](const PyIde& i, py::handle range, py::handle color) {
            RangeInFile rif = record_value<RangeInFile>(range, "range_in_file");
            std::string c = text(color);
            return ide_operation<void>(i, [rif, c](AbstractIdeProtocolServer& s) { return s.highlightCode(rif, c); });
          },
          py::arg("range_in_file"), py::arg("color") = "#00ff0022")
      .def("showSuggestion",
           [](const PyIde& i, py::handle edit) {
             FileEditPtr e = record_argument<FileEdit>(edit, "file_edit");
             return ide_operation<void>(i, [e](AbstractIdeProtocolServer& s) { return s.showSuggestion(e); });
           })
      .def("showSuggestionsAndWait",
           [](const PyIde& i, py::list suggestions) {
             // The whole list is converted before the operation exists, so one bad element fails
             // the call and no suggestion is shown. The py::list parameter makes pybind11 refuse a
             // tuple or a generator.
             std::vector<FileEditPtr> edits;
             for (auto e : suggestions) edits.push_back(record_argument<FileEdit>(e, "suggestion"));
             return ide_operation<bool>(i, [edits](AbstractIdeProtocolServer& s) { return s.showSuggestionsAndWait(edits); });
           })
      .def("showDiff", [](const PyIde& i, py::handle path, py::handle replacement, std::int64_t step_index) {
        // Bound without argument names, so scripts must pass the three arguments by position.
        std::string p = text(path), rep = text(replacement);
        return ide_operation<void>(
            i, [p, rep, step_index](AbstractIdeProtocolServer& s) { return s.showDiff(p, rep, step_index); });
      });
}

}  // namespace tavrel::scripting
