#pragma once
// The bridge between the server's coroutines and a script's: errors carried
// both ways, and the driver that runs a Python coroutine on the server's loop.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <pybind11/pybind11.h>

#include "core/scripting/script_support.h"
#include "libs/util/text/self_described_error.h"

namespace tavrel::scripting {

namespace py = pybind11;

// The Python objects the bridge uses, set when the package is built.
struct Runtime {
  py::object runtime;
  py::object top;  // tavreldev
  py::object custom_exception;
  py::object validation_error;
  py::object cancelled;  // asyncio.CancelledError, once a deleted step needed it
  py::object format_error;
  py::object operation_type;
};
// Never destroyed, like the interpreter.
Runtime& rt();

// An SDK operation as a script awaits it: the driver runs `start` on the
// loop and resumes the script with its result.
struct Operation {
  std::function<boost::asio::awaitable<py::object>()> start;
  // Stopped where it is when its step is deleted: waits and reads (a model
  // stream, an IDE request, a wait for the user) can be; an operation that
  // runs steps or edits files finishes first.
  bool cancellable = true;
};

template <class F>
py::object operation(F&& start, bool cancellable = true) {
  return py::cast(
      Operation{std::function<boost::asio::awaitable<py::object>()>(std::forward<F>(start)), cancellable});
}

// An error to raise into the script as it is (StopAsyncIteration at the end
// of a stream).
struct RaiseInScript : std::exception {
  explicit RaiseInScript(py::object e) : error(std::move(e)) {}
  py::object error;
  const char* what() const noexcept override { return "an error raised into a script"; }
};

// A script's own error leaving a step: shown with the script's trace.
class ScriptError : public ScriptCodeError, public SelfDescribedError {
 public:
  using ScriptCodeError::ScriptCodeError;
  std::string description() const override { return trace; }
};

// A server error as the Python exception of the matching kind.
py::object python_error(const std::exception_ptr& error);
// The script's exception as the server's error.
[[noreturn]] void rethrow_from_python(const py::object& exc);
[[noreturn]] void rethrow_current_python_error();

struct DriveContext {
  std::string owner;                 // "Step \"Commit\"", for messages
  std::function<bool()> cancelled;   // the step was deleted
};

// Runs a Python coroutine to its end on the server's loop and gives its value.
boost::asio::awaitable<py::object> drive(py::object coro, DriveContext ctx);
// Calls a script's method; a coroutine it returns (or an SDK operation) is
// driven to its end.
boost::asio::awaitable<py::object> call_script(py::object method, py::tuple args, DriveContext ctx);
// Calls a plain method of a script (a policy's `next`).
py::object call_plain(py::object method, py::tuple args, const DriveContext& ctx);

}  // namespace tavrel::scripting
