#include "libs/python/interpreter.h"

#include <optional>

#include <pybind11/embed.h>

#include "libs/python/bindings.h"
#include "libs/python/runtime.py.h"

namespace tavrel::python {

namespace {

namespace py = pybind11;

struct Interpreter {
  bool initialized = false;
  std::optional<KindRegistry> kinds;   // handed by the first start
  std::optional<std::string> failure;  // set when the start failed after Python came up
  py::object run;                      // the runtime's run(path, source, module, variable, expected)
};

// Never destroyed: the interpreter is never shut down (see the header).
Interpreter& interpreter() {
  static Interpreter* i = new Interpreter();
  return *i;
}

void set_up_runtime(Interpreter& in) {
  py::module_ runtime = py::reinterpret_steal<py::module_>(PyModule_New("_tavreldev_runtime"));
  if (!runtime) throw py::error_already_set();
  runtime.attr("__file__") = detail::RUNTIME_FILE;
  detail::define_record_class(runtime);
  py::module_ builtins = py::module_::import("builtins");
  py::object code = builtins.attr("compile")(detail::RUNTIME_SOURCE, detail::RUNTIME_FILE, "exec");
  builtins.attr("exec")(code, runtime.attr("__dict__"));
  detail::build_tavreldev(runtime);
  in.run = runtime.attr("run");
}

// The interpreter as started, or the reason it is not.
Interpreter& started() {
  auto& in = interpreter();
  if (in.failure) throw ScriptError(*in.failure, *in.failure);
  if (!in.run) throw ScriptError("The Python interpreter was not started", "The Python interpreter was not started");
  return in;
}

py::tuple run_script(py::object path, py::object source, std::string_view module_name, std::string_view variable,
                     py::object expected) {
  try {
    return interpreter().run(path, source, detail::to_py_str(module_name), detail::to_py_str(variable), expected);
  } catch (py::error_already_set& e) {
    // The runner catches the script's own errors; this is a failure of ours.
    throw ScriptError(e.what(), e.what());
  }
}

[[noreturn]] void throw_failure(const py::tuple& result) {
  throw ScriptError(detail::from_py_str(result[1]), detail::from_py_str(result[2]));
}

struct KeptNamespace {
  py::dict names;
  ~KeptNamespace() {
    // Breaks the cycles between the script's functions and its globals.
    names.clear();
  }
};

void keep_namespace(const py::tuple& result, ScriptLoad* load) {
  if (result[2].is_none()) return;
  auto kept = std::make_shared<KeptNamespace>();
  kept->names = py::reinterpret_borrow<py::dict>(result[2]);
  if (load) *load = kept;
}

}  // namespace

void start_interpreter(KindRegistry kinds) {
  auto& in = interpreter();
  if (in.run) return;
  if (in.failure) throw std::runtime_error(*in.failure);
  if (!in.kinds) in.kinds = std::move(kinds);
  if (!in.initialized) {
#if defined(__SANITIZE_ADDRESS__)
    // Python's own allocator hides its objects from the leak checker, which
    // then reports every one of them; plain malloc keeps them visible.
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.isolated = 0;
    pre.use_environment = 1;
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus status = Py_PreInitialize(&pre); PyStatus_Exception(status))
      throw std::runtime_error(status.err_msg ? status.err_msg : "Python could not start");
#endif
    // No Python signal handlers (the server handles SIGINT/SIGTERM itself),
    // and no current folder on sys.path.
    py::initialize_interpreter(false, 0, nullptr, false);
    in.initialized = true;
  }
  try {
    set_up_runtime(in);
  } catch (const std::exception& e) {
    // Python is up but half set: a second attempt would not do better.
    in.failure = std::string("The Python interpreter could not start: ") + e.what();
    throw std::runtime_error(*in.failure);
  }
}

bool interpreter_started() { return static_cast<bool>(interpreter().run); }

RecordPtr run_file_for_record(const std::string& path, std::string_view module_name, std::string_view variable,
                              const KindInfo& expected, ScriptLoad* load) {
  started();
  py::tuple result = run_script(detail::to_py_str(path), py::none(), module_name, variable, detail::class_of(expected));
  if (!result[0].cast<bool>()) throw_failure(result);
  keep_namespace(result, load);
  return std::get<RecordPtr>(detail::from_python(result[1]).storage());
}

Value run_source(std::string_view source, std::string_view variable, ScriptLoad* load) {
  started();
  py::tuple result = run_script(py::none(), detail::to_py_str(source), "__tavrel_source__", variable, py::none());
  if (!result[0].cast<bool>()) throw_failure(result);
  keep_namespace(result, load);
  try {
    return detail::from_python(result[1]);
  } catch (const detail::UnsupportedValue& e) {
    throw ScriptError(e.what(), std::string("TypeError: ") + e.what());
  }
}

namespace detail {

const KindRegistry& offered_kinds() {
  auto& in = interpreter();
  if (!in.kinds) throw std::logic_error("the interpreter was handed no kinds");
  return *in.kinds;
}

}  // namespace detail

}  // namespace tavrel::python
