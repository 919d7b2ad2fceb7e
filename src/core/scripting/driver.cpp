#include "core/scripting/driver.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/records/chat.h"
#include "core/step.h"
#include "libs/llm/errors.h"
#include "libs/python/script_kinds.h"
#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"
#include "libs/util/text/errors.h"

namespace tavrel::scripting {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Runtime& rt() {
  static Runtime* r = new Runtime();
  return *r;
}

// ---------------------------------------------------------------- errors both ways

py::object tavreldev_attr(const char* name) { return rt().top.attr(name); }

// A server error as the Python exception of the matching kind; the original
// rides along, so that an error the script lets pass reaches the autopilot
// unchanged (and gets its usual title).
py::object python_error(const std::exception_ptr& error) {
  py::object exc;
  try {
    std::rethrow_exception(error);
  } catch (const RaiseInScript& e) {
    return e.error;
  } catch (const TavrelCustomException& e) {
    exc = rt().custom_exception(python::to_py_str(e.message), python::to_py_str(e.title),
                                python::to_python(Value(RecordPtr(e.with_step))));
  } catch (const ValidationError& e) {
    exc = rt().validation_error(python::to_py_str(e.what()));
  } catch (const APIError& e) {
    exc = tavreldev_attr("APIError")(python::to_py_str(e.what()));
  } catch (const RateLimitError& e) {
    exc = tavreldev_attr("RateLimitError")(python::to_py_str(e.what()));
  } catch (const Timeout& e) {
    exc = tavreldev_attr("Timeout")(python::to_py_str(e.what()));
  } catch (const InvalidRequestError& e) {
    exc = tavreldev_attr("InvalidRequestError")(python::to_py_str(e.what()));
  } catch (const APIConnectionError& e) {
    exc = tavreldev_attr("APIConnectionError")(python::to_py_str(e.what()));
  } catch (const OpenAIError& e) {
    exc = tavreldev_attr("OpenAIError")(python::to_py_str(e.what()));
  } catch (const PayloadError& e) {
    exc = tavreldev_attr("PayloadError")(python::to_py_str(e.what()));
  } catch (const TimeoutError& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(python::to_py_str(e.what()));
  } catch (const NotImplementedError& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)(python::to_py_str(e.what()));
  } catch (const std::invalid_argument& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(python::to_py_str(e.what()));
  } catch (const std::out_of_range& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_LookupError)(python::to_py_str(e.what()));
  } catch (const py::error_already_set& e) {
    return e.value();
  } catch (const std::exception& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(python::to_py_str(e.what()));
  } catch (...) {
    exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("unknown error"));
  }
  auto* held = new std::exception_ptr(error);
  exc.attr("__tavrel_error__") = py::capsule(held, "tavrel.error", [](PyObject* c) {
    delete static_cast<std::exception_ptr*>(PyCapsule_GetPointer(c, "tavrel.error"));
  });
  return exc;
}

// The script's exception as the server's error: a server error the script
// let pass is rethrown as it was; TavrelCustomException becomes the step's
// titled error; anything else carries the script's trace.
[[noreturn]] void rethrow_from_python(const py::object& exc) {
  if (py::hasattr(exc, "__tavrel_error__")) {
    py::object capsule = exc.attr("__tavrel_error__");
    if (PyCapsule_IsValid(capsule.ptr(), "tavrel.error"))
      std::rethrow_exception(*static_cast<std::exception_ptr*>(PyCapsule_GetPointer(capsule.ptr(), "tavrel.error")));
  }
  if (py::isinstance(exc, rt().custom_exception)) {
    StepPtr with_step;
    py::object s = exc.attr("with_step");
    if (!s.is_none()) {
      Value v = python::from_python(s);
      if (v.is_record()) with_step = std::dynamic_pointer_cast<Step>(v.as_record());
    }
    throw TavrelCustomException(python::from_py_str(py::str(exc.attr("message"))),
                                python::from_py_str(py::str(exc.attr("title"))), with_step);
  }
  py::tuple formatted = rt().format_error(exc);
  throw ScriptError(python::from_py_str(formatted[0]), python::from_py_str(formatted[1]));
}

// The exception being raised, with its traceback attached (fetching it
// leaves the traceback apart).
py::object fetch_python_error() {
  py::error_already_set e;
  py::object exc = e.value();
  if (e.trace() && !e.trace().is_none() && PyExceptionInstance_Check(exc.ptr()))
    PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  return exc;
}

[[noreturn]] void rethrow_current_python_error() { rethrow_from_python(fetch_python_error()); }

// ---------------------------------------------------------------- the driver

void warn_if_held(Clock::time_point start, const DriveContext& ctx) {
  const auto held = Clock::now() - start;
  if (held <= SCRIPT_HOLD_WARNING) return;
  const double seconds = std::chrono::duration<double>(held).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  logger().warning(ctx.owner + " held the event loop for " + text +
                   " s in Python code; blocking calls (time.sleep, synchronous network requests) stall every "
                   "session: await the SDK's operations instead");
}

Operation* as_operation(py::handle object) {
  if (!py::isinstance(object, rt().operation_type)) return nullptr;
  return &object.cast<Operation&>();
}

std::string short_repr(py::handle object) {
  std::string text;
  try {
    text = python::from_py_str(py::repr(object));
  } catch (const std::exception&) {
    text = "an object";
  }
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

std::string foreign_awaitable(const DriveContext& ctx, const std::string& what) {
  return ctx.owner + " awaited " + what +
         ", which is not an operation of the Tavrel SDK. Steps run on the server's own event loop, not asyncio's: "
         "await only the SDK's operations (sdk.run, sdk.ide..., sdk.models.default.complete, ...) and coroutines "
         "that await them.";
}

namespace {

// How often an awaiting step looks whether it was deleted: deletion is a mark
// on its node, not an event.
constexpr auto kDeletionPoll = std::chrono::milliseconds(50);

asio::awaitable<void> until_deleted(const std::function<bool()>& deleted) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!deleted()) {
    timer.expires_after(kDeletionPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The operation's value; when the step is deleted first, the operation is
// cancelled (a model stream, an IDE request's wait, a timer stop there) and
// the value is None.
asio::awaitable<py::object> unless_deleted(const Operation& op, const std::function<bool()>& deleted) {
  if (!deleted || !op.cancellable) co_return co_await op.start();
  const auto executor = co_await asio::this_coro::executor;
  // A named local: g++ 12 mishandles temporaries that live across a
  // co_await in one full expression.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, op.start(), asio::deferred),
                                                       asio::co_spawn(executor, until_deleted(deleted), asio::deferred));
  auto [order, failure, value, watch_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_failure;
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
  }
  co_return py::none();
}

}  // namespace

// Runs a Python coroutine to its end on the server's loop and gives its value.
asio::awaitable<py::object> drive(py::object coro, DriveContext ctx) {
  py::object to_send = py::none();
  py::object to_throw;
  while (true) {
    PyObject* out = nullptr;
    bool returned = false;
    const auto start = Clock::now();
    if (to_throw) {
      py::object exc = std::move(to_throw);
      to_throw = py::object();
      out = PyObject_CallMethodOneArg(coro.ptr(), py::str("throw").ptr(), exc.ptr());
      if (!out) {
        warn_if_held(start, ctx);
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) rethrow_current_python_error();
        py::error_already_set stop;
        py::object value = stop.value().attr("value");
        co_return value;
      }
    } else {
      const PySendResult result = PyIter_Send(coro.ptr(), to_send.ptr(), &out);
      if (result == PYGEN_ERROR) {
        warn_if_held(start, ctx);
        py::object exc = fetch_python_error();
        // asyncio's own awaitables look for asyncio's loop first.
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_RuntimeError) &&
            python::from_py_str(py::str(exc)) == "no running event loop")
          throw std::runtime_error(foreign_awaitable(ctx, "an asyncio operation"));
        rethrow_from_python(exc);
      }
      returned = result == PYGEN_RETURN;
    }
    warn_if_held(start, ctx);
    py::object yielded = py::reinterpret_steal<py::object>(out);
    if (returned) co_return yielded;

    // `yielded` holds the operation (and what its start captured) until the
    // operation has completed.
    Operation* op = as_operation(yielded);
    if (!op) {
      const std::string what = short_repr(yielded);
      try {
        coro.attr("close")();
      } catch (const py::error_already_set&) {
      }
      throw std::runtime_error(foreign_awaitable(ctx, what));
    }
    try {
      to_send = co_await unless_deleted(*op, ctx.cancelled);
    } catch (...) {
      to_throw = python_error(std::current_exception());
      to_send = py::none();
    }
    if (ctx.cancelled && ctx.cancelled()) {
      // Imported only now: asyncio costs a new session's interpreter start
      // more than everything else it loads.
      if (!rt().cancelled) rt().cancelled = py::module_::import("asyncio").attr("CancelledError");
      to_throw = rt().cancelled(py::str("The step was deleted"));
    }
  }
}

// Calls a script's method: its Python error becomes the server's, and a
// long hold of the loop is logged.
py::object call_method(const py::object& method, const py::tuple& args, const DriveContext& ctx) {
  const auto start = Clock::now();
  py::object result;
  try {
    result = method(*args);
  } catch (py::error_already_set& e) {
    warn_if_held(start, ctx);
    e.restore();
    rethrow_current_python_error();
  }
  warn_if_held(start, ctx);
  return result;
}

// Calls a script's method; a coroutine it returns (or an SDK operation) is
// driven to its end.
asio::awaitable<py::object> call_script(py::object method, py::tuple args, DriveContext ctx) {
  py::object result = call_method(method, args, ctx);
  if (PyCoro_CheckExact(result.ptr())) co_return co_await drive(std::move(result), std::move(ctx));
  if (Operation* op = as_operation(result)) {
    py::object keep = result;
    co_return co_await op->start();
  }
  co_return result;
}

// Calls a plain method of a script (a policy's `next`).
py::object call_plain(py::object method, py::tuple args, const DriveContext& ctx) {
  py::object result = call_method(method, args, ctx);
  if (PyCoro_CheckExact(result.ptr())) {
    result.attr("close")();
    throw std::runtime_error(ctx.owner + ": this method must be a plain function (def, not async def)");
  }
  return result;
}

}  // namespace tavrel::scripting
