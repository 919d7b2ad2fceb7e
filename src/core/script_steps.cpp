/*
 * Lets Python classes act as steps, policies and context providers of the server. An async script
 * method is a coroutine that drive() advances on the server's loop: an await yields an Operation,
 * and drive() runs it and sends its result back or throws its error in. The script records choose
 * per method between the script's override and the kind it derives from. SDK objects share a flag
 * that is cleared when the step's call ends. define_sdk_types must fill the shared Runtime before
 * scripts run, and the static registration at the end hooks everything into the Python layer.
 */
#include "core/script_steps.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/config.h"
#include "core/context_provider.h"
#include "core/history.h"
#include "core/ide_protocol.h"
#include "core/reversible_step.h"
#include "core/sdk.h"
#include "core/step.h"
#include "libs/llm/errors.h"
#include "libs/python/script_kinds.h"
#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"
#include "libs/util/text/error_format.h"
#include "libs/util/text/self_described_error.h"
#include "libs/util/text/errors.h"

namespace tavrel {

namespace asio = boost::asio;
namespace py = pybind11;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- Python objects used here

struct Runtime {
  py::object runtime;
  py::object top;  // tavreldev
  py::object custom_exception;
  py::object validation_error;
  py::object cancelled;  // asyncio.CancelledError: raised into a deleted step
  py::object format_error;
  py::object operation_type;
};

// Never destroyed, like the interpreter.
Runtime& rt() {
  // The handles inside start out empty and are filled by define_sdk_types; code that converts
  // errors or recognises operations depends on that having happened. The object is leaked on
  // purpose, because releasing Python references after the interpreter has shut down would be
  // invalid.
  static Runtime* r = new Runtime();
  return *r;
}

// An SDK operation as a script awaits it: the driver runs `start` on the
// loop and resumes the script with its result.
struct Operation {
  // A lambda coroutine reads its captures from the closure object, not from its own frame. The
  // Operation must therefore stay alive until the awaitable that `start` returned has finished,
  // which is why callers hold on to the Python object around it. std::function also requires the
  // closure to be copyable, so captures are values and shared pointers.
  std::function<asio::awaitable<py::object>()> start;
};

template <class F>
py::object operation(F&& start) {
  // Nothing runs yet: the work begins when drive() or call_script() calls `start`. An operation
  // that a script creates but does not await has no effect.
  return py::cast(Operation{std::function<asio::awaitable<py::object>()>(std::forward<F>(start))});
}

// An error to raise into the script as it is (StopAsyncIteration at the end
// of a stream).
struct RaiseInScript : std::exception {
  // Travels as a C++ exception out of an operation, and python_error() unwraps it to the Python
  // object held here. It gets no "__tavrel_error__" mark, since there is no server error behind
  // it.
  explicit RaiseInScript(py::object e) : error(std::move(e)) {}
  py::object error;
  const char* what() const noexcept override { return "an error raised into a script"; }
};

// A script's own error leaving a step: shown with the script's trace.
class ScriptError : public ScriptCodeError, public SelfDescribedError {
 public:
  using ScriptCodeError::ScriptCodeError;
  // Overrides the description with the trace, the second text that rethrow_from_python() takes
  // from format_error.
  std::string description() const override { return trace; }
};

// ---------------------------------------------------------------- errors both ways

py::object tavreldev_attr(const char* name) { return rt().top.attr(name); }

// A server error as the Python exception of the matching kind; the original
// rides along, so that an error the script lets pass reaches the autopilot
// unchanged (and gets its usual title).
py::object python_error(const std::exception_ptr& error) {
  py::object exc;
  // Rethrowing is the way to look inside an exception_ptr. Handlers are tried from top to bottom,
  // so specific types must stay above broad ones: std::invalid_argument, std::out_of_range and
  // py::error_already_set all derive from std::exception and would be caught as a plain
  // RuntimeError if that handler came first.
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
    // The error came from Python already, so its own exception object goes back in without a
    // wrapper or a capsule.
    return e.value();
  } catch (const std::exception& e) {
    exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(python::to_py_str(e.what()));
  } catch (...) {
    exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("unknown error"));
  }
  // The exception_ptr is copied to the heap and owned by a capsule on the Python exception. It
  // keeps the C++ error alive as long as the Python object exists, and the capsule's destructor
  // deletes it. The name "tavrel.error" is checked when the pointer is read back, so it has to be
  // the same here, in the destructor and in rethrow_from_python().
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
      // A `with_step` that is a record but not a Step leaves the pointer null, so the error is
      // raised without a follow-up step.
      if (v.is_record()) with_step = std::dynamic_pointer_cast<Step>(v.as_record());
    }
    throw TavrelCustomException(python::from_py_str(py::str(exc.attr("message"))),
                                python::from_py_str(py::str(exc.attr("title"))), with_step);
  }
  // format_error gives a pair: the first item becomes the error's message and the second its
  // trace.
  py::tuple formatted = rt().format_error(exc);
  throw ScriptError(python::from_py_str(formatted[0]), python::from_py_str(formatted[1]));
}

// The exception being raised, with its traceback attached (fetching it
// leaves the traceback apart).
py::object fetch_python_error() {
  // The constructor takes the pending error out of the interpreter and clears it there, so this
  // may be called only while a Python error is set. The traceback is put back on the exception
  // object because later formatting is given just that object.
  py::error_already_set e;
  py::object exc = e.value();
  if (e.trace() && !e.trace().is_none() && PyExceptionInstance_Check(exc.ptr()))
    PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  return exc;
}

[[noreturn]] void rethrow_current_python_error() { rethrow_from_python(fetch_python_error()); }

// ---------------------------------------------------------------- the driver

struct DriveContext {
  // Describes the caller to drive(). `cancelled` may be empty, as it is for describe, reverse and
  // the context provider methods; drive() then skips the deletion check.
  std::string owner;                 // "Step \"Commit\"", for messages
  std::function<bool()> cancelled;   // the step was deleted
};

// Measures one uninterrupted stretch of Python code, not a whole step. Callers take `start` right
// before entering Python and call this right after, so time spent awaiting an operation does not
// count: a step that awaits a 30 s model call gives no warning for it, while a blocking sleep
// longer than SCRIPT_HOLD_WARNING does. A stretch exactly as long as the limit passes silently.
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

// Returns null for anything that is not an Operation. The pointer leads into the Python object, so
// the caller must hold a reference to that object for as long as it uses the result.
Operation* as_operation(py::handle object) {
  if (!py::isinstance(object, rt().operation_type)) return nullptr;
  return &object.cast<Operation&>();
}

// Used only for error messages, so it must not fail itself: repr can run script code that raises,
// and then a neutral phrase takes its place. Text longer than 200 is cut to 200 and gets "..."
// added, making 203.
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

// Builds the message for both ways a foreign await shows up in drive(): an object that is yielded
// but is no Operation, and asyncio code that fails before it yields because it finds no loop of
// its own.
std::string foreign_awaitable(const DriveContext& ctx, const std::string& what) {
  return ctx.owner + " awaited " + what +
         ", which is not an operation of the Tavrel SDK. Steps run on the server's own event loop, not asyncio's: "
         "await only the SDK's operations (sdk.run, sdk.ide..., sdk.models.default.complete, ...) and coroutines "
         "that await them.";
}

// Runs a Python coroutine to its end on the server's loop and gives its value.
asio::awaitable<py::object> drive(py::object coro, DriveContext ctx) {
  // A coroutine that has not started accepts only None as the first value sent, so this starts as
  // None. Later it holds the result of the operation just completed. `to_throw`, when set, takes
  // precedence over it in the next round.
  py::object to_send = py::none();
  py::object to_throw;
  while (true) {
    PyObject* out = nullptr;
    bool returned = false;
    const auto start = Clock::now();
    if (to_throw) {
      // The pending exception is taken out before the call, so that it is thrown once; left in
      // place, it would be thrown again at the script's next await.
      py::object exc = std::move(to_throw);
      to_throw = py::object();
      out = PyObject_CallMethodOneArg(coro.ptr(), py::str("throw").ptr(), exc.ptr());
      if (!out) {
        warn_if_held(start, ctx);
        // Unlike PyIter_Send, calling `throw` reports a normal return as a StopIteration error. If
        // the script catches the error and then does `return 5`, the call gives null with
        // StopIteration set, and its `value`, 5, is the coroutine's result. Any other pending
        // error is a real one and leaves through rethrow_current_python_error().
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) rethrow_current_python_error();
        py::error_already_set stop;
        py::object value = stop.value().attr("value");
        co_return value;
      }
    } else {
      // There are three outcomes: an error, a return with the final value in `out`, or a yield
      // with the awaited object in `out`. The last two give a new reference, which
      // reinterpret_steal takes over below.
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
    // The object's repr is taken first, for the message. Closing the coroutine then raises
    // GeneratorExit at its await, which lets `finally` blocks and context managers run. An error
    // from that cleanup is dropped so that the caller gets the explanation of the wrong await.
    if (!op) {
      const std::string what = short_repr(yielded);
      try {
        coro.attr("close")();
      } catch (const py::error_already_set&) {
      }
      throw std::runtime_error(foreign_awaitable(ctx, what));
    }
    // A failure of the operation does not end the step here. It is turned into a Python exception
    // and thrown at the await in the next round, so the script can handle it with try/except; if
    // it does not, rethrow_from_python() brings back the original error.
    try {
      to_send = co_await op->start();
    } catch (...) {
      to_throw = python_error(std::current_exception());
      to_send = py::none();
    }
    // Checked after each operation, so a deleted step stops at the await it was waiting on, and
    // the exception replaces that operation's result or error. A script that swallows it and
    // awaits again gets it again once that next operation ends. asyncio.CancelledError is a
    // BaseException, so a plain `except Exception` does not catch it.
    if (ctx.cancelled && ctx.cancelled()) to_throw = rt().cancelled(py::str("The step was deleted"));
  }
}

// Calls a script's method; a coroutine it returns (or an SDK operation) is
// driven to its end.
asio::awaitable<py::object> call_script(py::object method, py::tuple args, DriveContext ctx) {
  const auto start = Clock::now();
  py::object result;
  // Calling an async method only creates its coroutine, so an error here comes from a plain
  // function or from wrong arguments. restore() puts the error back as pending, because
  // rethrow_current_python_error() fetches it from the interpreter.
  try {
    result = method(*args);
  } catch (py::error_already_set& e) {
    warn_if_held(start, ctx);
    e.restore();
    rethrow_current_python_error();
  }
  warn_if_held(start, ctx);
  // Three kinds of result are accepted: the coroutine of an `async def`, an Operation that a plain
  // `def` returned without awaiting, and a finished value. For example, `def run(self, sdk):
  // return sdk.run("ls")` takes the second path and gives the command's output.
  if (PyCoro_CheckExact(result.ptr())) co_return co_await drive(std::move(result), std::move(ctx));
  if (Operation* op = as_operation(result)) {
    // `op` points into this object, so a reference must last until the operation is done. Its
    // errors leave directly as C++ exceptions, because no script frame is waiting that could catch
    // them.
    py::object keep = result;
    co_return co_await op->start();
  }
  co_return result;
}

// Calls a plain method of a script (a policy's `next`).
py::object call_plain(py::object method, py::tuple args, const DriveContext& ctx) {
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
  // The caller is synchronous and cannot wait, so an async method is refused. Closing the
  // unstarted coroutine first keeps Python from warning that it was never awaited.
  if (PyCoro_CheckExact(result.ptr())) {
    result.attr("close")();
    throw std::runtime_error(ctx.owner + ": this method must be a plain function (def, not async def)");
  }
  return result;
}

// ---------------------------------------------------------------- conversions

std::optional<std::string> optional_text(py::handle o) {
  // None means "not given" and stays distinct from an empty text; other objects go through str().
  if (o.is_none()) return std::nullopt;
  return python::from_py_str(py::str(o));
}

std::string text(py::handle o) { return python::from_py_str(py::str(o)); }

// Accepts a record of the wanted type, which is shared and not copied, or a dict-like value, from
// which a new record is built. What fits neither raises a TypeError naming the argument. Bindings
// call this before they create their operation, so a bad argument fails at the call and not at the
// await.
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
  // Copies the record, so an operation that starts later works with the values as they were at the
  // time of the call.
  return *record_argument<R>(o, what);
}

py::object record_result(RecordPtr r) { return python::to_python(Value(std::move(r))); }

template <class R>
py::object record_copy(const R& r) {
  // Gives the script a record of its own, so changes it makes do not reach the source object.
  return record_result(std::make_shared<R>(r));
}

ChatMessages messages_argument(py::handle o) { return Codec<ChatMessages>::from(python::from_python(o)); }

py::list messages_result(const ChatMessages& messages) {
  py::list out;
  for (const auto& m : messages) out.append(record_copy(m));
  return out;
}

RequestArgs request_args(const py::kwargs& kwargs) {
  // Keyword arguments pass through the JSON form, so they end up as plain JSON data. A result that
  // is not an object gives empty arguments.
  boost::json::value json = python::from_python(kwargs).to_json();
  return json.is_object() ? json.as_object() : RequestArgs();
}

py::object json_result(const boost::json::value& v) { return python::to_python(Value::from_json(v)); }

// Maps what `run` returned to an observation, in this order: None gives a null pointer, "done" a
// TextObservation holding that text, an Observation record is passed on as it is, and {"n": 1}
// becomes a DictObservation with n = 1. Other values, such as the number 5, are an error that
// names the step.
ObservationPtr observation_of(const py::object& result, const std::string& owner) {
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

// ---------------------------------------------------------------- the SDK as scripts see it

// A step's SDK, valid while the step runs.
struct PySdk {
  // A borrowed pointer: the SDK belongs to the engine's call. `alive` is shared by all copies of
  // this object, so clearing it once makes get() throw for each of them before the pointer is
  // used.
  AbstractTavrelSDK* sdk = nullptr;
  std::shared_ptr<bool> alive;
  AbstractTavrelSDK& get() const {
    if (!alive || !*alive) throw std::runtime_error("This SDK belongs to a step that has ended");
    return *sdk;
  }
};

struct PyModel {
  LLMPtr llm;
};

struct PyModels {
  ModelsPtr models;
};

// Shares ownership of the IDE server, so it needs no `alive` flag to keep its pointer valid; the
// same holds for the stream wrapper below.
struct PyIde {
  std::shared_ptr<AbstractIdeProtocolServer> ide;
};

// The context is borrowed in the same way as the SDK and shares the flag of the PySdk it came
// from. Its methods test the flag before touching the pointer.
struct PyContext {
  Context* context = nullptr;
  std::shared_ptr<bool> alive;
};

template <class Piece>
struct PyStream {
  std::shared_ptr<Stream<Piece>> stream;
};

py::object model_or_none(const LLMPtr& llm) { return llm ? py::cast(PyModel{llm}) : py::none(); }

// An SDK operation of a script's step: the step must still be running when
// the operation starts, and its result is converted for Python.
template <class Call, class Convert>
py::object sdk_operation(const PySdk& s, Call call, Convert convert) {
  // get() throws here if the step has already ended, and the check is repeated when the operation
  // starts. The second check covers an operation that was created while the step ran but awaited
  // later, when `sdk` may point to nothing.
  AbstractTavrelSDK* sdk = &s.get();
  auto alive = s.alive;
  return operation([=]() -> asio::awaitable<py::object> {
    PySdk{sdk, alive}.get();
    // The awaited value gets a name because the converters take it by non-const reference.
    auto awaited = co_await call(*sdk);
    co_return convert(awaited);
  });
}

// The same, for operations whose result is a record (or nothing).
template <class Call>
py::object sdk_operation(const PySdk& s, Call call) {
  return sdk_operation(s, std::move(call), [](auto& awaited) { return record_result(awaited); });
}

// Keeps a Python SDK object valid for as long as a step's call lasts.
class SdkHandle {
 public:
  explicit SdkHandle(AbstractTavrelSDK& sdk) : alive_(std::make_shared<bool>(true)) {
    // The Python object holds a PySdk that shares the flag. If a script stores it beyond the call,
    // the object still exists but its methods that go through get() raise an error.
    object = py::cast(PySdk{&sdk, alive_});
  }
  // Runs when the surrounding coroutine frame ends, by a return or by an exception, so both ways
  // out invalidate the SDK.
  ~SdkHandle() { *alive_ = false; }
  // A copy would clear the shared flag when it is destroyed and so end the SDK's validity while
  // the original is still in use.
  SdkHandle(const SdkHandle&) = delete;
  SdkHandle& operator=(const SdkHandle&) = delete;
  py::object object;

 private:
  std::shared_ptr<bool> alive_;
};

template <class Piece>
py::object convert_piece(const Piece& piece) {
  if constexpr (std::is_same_v<Piece, std::string>) return python::to_py_str(piece);
  else return json_result(piece);
}

template <class Piece>
void define_stream(py::module_& runtime, const char* name) {
  // Registers one Python class per piece type, each usable with `async for`. __aiter__ returns the
  // object itself, so a second loop continues where the first stopped and does not start over.
  py::class_<PyStream<Piece>>(runtime, name)
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__",
           [](PyStream<Piece>& s) {
             // The stream is shared with the operation, which keeps it alive while a piece is
             // awaited even if the script has dropped its stream object.
             auto stream = s.stream;
             return operation([stream]() -> asio::awaitable<py::object> {
               std::optional<Piece> piece = co_await stream->next();
               // An empty optional marks the end of the stream. The exception passes through
               // drive() and python_error() and is thrown at the await as StopAsyncIteration,
               // which ends an `async for` normally.
               if (!piece)
                 throw RaiseInScript(py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration)());
               co_return convert_piece(*piece);
             });
           })
      .def("aclose", [](PyStream<Piece>& s) {
        auto stream = s.stream;
        return operation([stream]() -> asio::awaitable<py::object> {
          stream->close();
          co_return py::none();
        });
      });
}

template <class Ret, class F>
py::object ide_operation(const PyIde& i, F call) {
  // The server is held by shared pointer until the operation is done. `Ret` is named by the caller
  // and picks the conversion at compile time; a type not listed falls to the last branch and must
  // therefore be a pointer to a record.
  auto ide = i.ide;
  return operation([ide, call]() -> asio::awaitable<py::object> {
    if constexpr (std::is_void_v<Ret>) {
      co_await call(*ide);
      co_return py::none();
    } else {
      Ret r = co_await call(*ide);
      if constexpr (std::is_same_v<Ret, std::string>) co_return python::to_py_str(r);
      else if constexpr (std::is_same_v<Ret, bool>) co_return py::bool_(r);
      else if constexpr (std::is_same_v<Ret, std::vector<std::string>>) {
        py::list out;
        for (const auto& s : r) out.append(python::to_py_str(s));
        co_return out;
      } else if constexpr (std::is_same_v<Ret, std::vector<RangeInFile>>) {
        py::list out;
        for (const auto& x : r) out.append(record_copy(x));
        co_return out;
      } else {
        co_return record_result(r);
      }
    }
  });
}

// Has to run before scripts do: it fills rt() and registers the C++ types that py::cast needs. The
// runtime module must already define the exceptions, format_error and operation_await, because
// their attributes are read here.
void define_sdk_types(py::module_& top, py::module_& runtime) {
  auto& r = rt();
  r.runtime = runtime;
  r.top = top;
  r.custom_exception = runtime.attr("TavrelCustomException");
  r.validation_error = runtime.attr("ValidationError");
  r.format_error = runtime.attr("format_error");
  r.cancelled = py::module_::import("asyncio").attr("CancelledError");

  py::class_<Operation> op(runtime, "Operation");
  // `await` on an operation goes through this Python function of the runtime module; drive()
  // relies on it to yield the Operation object itself.
  op.attr("__await__") = runtime.attr("operation_await");
  op.attr("__doc__") = "An operation of the Tavrel SDK; await it inside a step's run.";
  // as_operation() compares against this class, so without it no awaited object could be
  // recognised as an SDK operation.
  r.operation_type = op;

  define_stream<ChatDelta>(runtime, "ChatStream");
  define_stream<std::string>(runtime, "TextStream");

  py::class_<PyModel>(runtime, "Model")
      .def_property_readonly("record", [](const PyModel& m) { return record_result(m.llm); })
      .def_property_readonly("name", [](const PyModel& m) { return m.llm->name(); })
      .def_property_readonly("context_length", [](const PyModel& m) { return m.llm->context_length(); })
      .def("count_tokens", [](const PyModel& m, py::handle t) { return m.llm->count_tokens(text(t)); })
      .def(
          "complete",
          [](const PyModel& m, py::handle prompt, py::handle with_history, py::kwargs kwargs) {
            // Arguments are converted now and captured by value, because the operation starts
            // after this call has returned and the Python arguments may be gone or changed by
            // then.
            auto llm = m.llm;
            std::string p = text(prompt);
            std::optional<ChatMessages> history;
            if (!with_history.is_none()) history = messages_argument(with_history);
            RequestArgs args = request_args(kwargs);
            return operation([llm, p, history, args]() -> asio::awaitable<py::object> {
              std::string out = co_await llm->complete(p, history, args);
              co_return python::to_py_str(out);
            });
          },
          py::arg("prompt"), py::arg("with_history") = py::none())
      .def(
          "stream_complete",
          [](const PyModel& m, py::handle prompt, py::handle with_history, py::kwargs kwargs) {
            std::optional<ChatMessages> history;
            if (!with_history.is_none()) history = messages_argument(with_history);
            // There is nothing to await here: the stream is requested at once and handed back, and
            // its pieces are awaited one at a time through __anext__. `complete`, in contrast,
            // contacts the model only when its operation is awaited.
            std::shared_ptr<TextStream> s = m.llm->stream_complete(text(prompt), history, request_args(kwargs));
            return PyStream<std::string>{s};
          },
          py::arg("prompt"), py::arg("with_history") = py::none())
      .def(
          "stream_chat",
          [](const PyModel& m, py::handle messages, py::kwargs kwargs) {
            std::optional<ChatMessages> list;
            if (!messages.is_none()) list = messages_argument(messages);
            std::shared_ptr<ChatStream> s = m.llm->stream_chat(list, request_args(kwargs));
            return PyStream<ChatDelta>{s};
          },
          py::arg("messages") = py::none());

  py::class_<PyModels>(runtime, "Models")
      .def_property_readonly("default", [](const PyModels& m) { return model_or_none(m.models->default_); })
      .def_property_readonly("small", [](const PyModels& m) { return model_or_none(m.models->small); })
      .def_property_readonly("medium", [](const PyModels& m) { return model_or_none(m.models->medium); })
      .def_property_readonly("large", [](const PyModels& m) { return model_or_none(m.models->large); })
      .def_property_readonly("record", [](const PyModels& m) { return record_result(m.models); });

  py::class_<PyContext>(runtime, "Context")
      .def("get",
           [](const PyContext& c, py::handle key) {
             // Reads and writes of the context happen directly, without an operation, so the flag
             // is tested in the call itself.
             if (!c.alive || !*c.alive) throw std::runtime_error("This context belongs to a step that has ended");
             return python::to_py_str(c.context->get(text(key)));
           })
      .def("set", [](const PyContext& c, py::handle key, py::handle value) {
        if (!c.alive || !*c.alive) throw std::runtime_error("This context belongs to a step that has ended");
        c.context->set(text(key), text(value));
      });

  py::class_<PyIde> ide(runtime, "Ide");
  ide.def_property_readonly("workspace_directory", [](const PyIde& i) { return python::to_py_str(i.ide->workspace_directory); })
      .def_property_readonly("unique_id", [](const PyIde& i) { return python::to_py_str(i.ide->unique_id); })
      .def_property_readonly("session_id",
                             [](const PyIde& i) -> py::object {
                               if (!i.ide->session_id) return py::none();
                               return python::to_py_str(*i.ide->session_id);
                             })
      .def("readFile",
           [](const PyIde& i, py::handle path) {
             std::string p = text(path);
             // The return type is written out because ide_operation cannot deduce it from the
             // lambda. The other IDE methods follow the same pattern: convert the arguments,
             // capture them by value, then make the call when awaited.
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
             // The edit is passed on by shared pointer, unlike the range above, which is copied
             // into the operation.
             FileEditPtr e = record_argument<FileEdit>(edit, "edit");
             return ide_operation<std::shared_ptr<FileEditWithFullContents>>(
                 i, [e](AbstractIdeProtocolServer& s) { return s.editFile(e); });
           })
      .def("applyFileSystemEdit",
           [](const PyIde& i, py::handle edit) {
             RecordPtr e = python::from_python(edit).as_record();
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
             std::vector<FileEditPtr> edits;
             // The whole list is converted before the operation exists, so one wrong element
             // raises a TypeError and none of the suggestions is shown.
             for (auto e : suggestions) edits.push_back(record_argument<FileEdit>(e, "suggestion"));
             return ide_operation<bool>(i, [edits](AbstractIdeProtocolServer& s) { return s.showSuggestionsAndWait(edits); });
           })
      .def("showDiff", [](const PyIde& i, py::handle path, py::handle replacement, std::int64_t step_index) {
        std::string p = text(path), rep = text(replacement);
        return ide_operation<void>(
            i, [p, rep, step_index](AbstractIdeProtocolServer& s) { return s.showDiff(p, rep, step_index); });
      });

  py::class_<PySdk>(runtime, "Sdk")
      .def_property_readonly("history", [](const PySdk& s) { return record_result(s.get().history()); })
      .def_property_readonly("config", [](const PySdk& s) { return record_result(s.get().config()); })
      .def_property_readonly("models", [](const PySdk& s) { return PyModels{s.get().models()}; })
      .def_property_readonly("ide", [](const PySdk& s) { return PyIde{s.get().ide()}; })
      .def_property_readonly("context", [](const PySdk& s) { return PyContext{&s.get().context(), s.alive}; })
      .def(
          "run",
          [](const PySdk& s, py::handle commands, py::handle cwd, py::handle name, py::handle description,
             bool handle_error) {
            AbstractTavrelSDK* sdk = &s.get();
            std::vector<std::string> list;
            // The string test has to come first, because a Python string can itself be iterated:
            // "ls" would otherwise turn into the two commands "l" and "s".
            if (PyUnicode_Check(commands.ptr())) list.push_back(text(commands));
            else
              for (auto c : commands) list.push_back(text(c));
            auto c = optional_text(cwd), n = optional_text(name), d = optional_text(description);
            auto alive = s.alive;
            return operation([=]() -> asio::awaitable<py::object> {
              // Builds a temporary PySdk just for its check; get() throws if the step ended
              // between the call and the await.
              PySdk{sdk, alive}.get();
              std::string out = co_await sdk->run(list, c, n, d, handle_error);
              co_return python::to_py_str(out);
            });
          },
          py::arg("commands"), py::arg("cwd") = py::none(), py::arg("name") = py::none(),
          py::arg("description") = py::none(), py::arg("handle_error") = true)
      .def(
          "edit_file",
          [](const PySdk& s, py::handle filename, py::handle prompt, py::handle name, py::handle description,
             py::handle range) {
            std::string f = text(filename), p = text(prompt);
            auto n = optional_text(name), d = optional_text(description);
            std::optional<Range> rg;
            // An omitted range stays empty instead of becoming a default Range, so the SDK can
            // tell the two apart.
            if (!range.is_none()) rg = record_value<Range>(range, "range");
            return sdk_operation(
                s, [=](AbstractTavrelSDK& sdk) { return sdk.edit_file(f, p, n, d, rg); });
          },
          py::arg("filename"), py::arg("prompt"), py::arg("name") = py::none(), py::arg("description") = py::none(),
          py::arg("range") = py::none())
      .def("append_to_file",
           [](const PySdk& s, py::handle filename, py::handle content) {
             AbstractTavrelSDK* sdk = &s.get();
             std::string f = text(filename), c = text(content);
             auto alive = s.alive;
             return operation([=]() -> asio::awaitable<py::object> {
               PySdk{sdk, alive}.get();
               co_await sdk->append_to_file(f, c);
               co_return py::none();
             });
           })
      .def(
          "add_file",
          [](const PySdk& s, py::handle filename, py::handle content) {
            std::string f = text(filename);
            auto c = optional_text(content);
            return sdk_operation(
                s, [=](AbstractTavrelSDK& sdk) { return sdk.add_file(f, c); });
          },
          py::arg("filename"), py::arg("content") = py::none())
      .def("delete_file",
           [](const PySdk& s, py::handle filename) {
             std::string f = text(filename);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.delete_file(f); });
           })
      .def("add_directory",
           [](const PySdk& s, py::handle path) {
             std::string p = text(path);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.add_directory(p); });
           })
      .def("delete_directory",
           [](const PySdk& s, py::handle path) {
             std::string p = text(path);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.delete_directory(p); });
           })
      .def(
          "apply_filesystem_edit",
          [](const PySdk& s, py::handle edit, py::handle name, py::handle description) {
            RecordPtr e = python::from_python(edit).as_record();
            auto n = optional_text(name), d = optional_text(description);
            return sdk_operation(
                s, [=](AbstractTavrelSDK& sdk) { return sdk.apply_filesystem_edit(e, n, d); });
          },
          py::arg("edit"), py::arg("name") = py::none(), py::arg("description") = py::none())
      .def("wait_for_user_input",
           [](const PySdk& s) {
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.wait_for_user_input(); },
                 [](auto& awaited) { return python::to_py_str(awaited); });
           })
      .def("wait_for_user_confirmation",
           [](const PySdk& s, py::handle prompt) {
             std::string p = text(prompt);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.wait_for_user_confirmation(p); });
           })
      .def("run_step",
           [](const PySdk& s, py::handle step) {
             StepPtr st = record_argument<Step>(step, "step");
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.run_step(st); });
           })
      .def("get_chat_context",
           [](const PySdk& s) {
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.get_chat_context(); },
                 [](auto& awaited) { return messages_result(awaited); });
           })
      .def("get_user_secret",
           [](const PySdk& s, py::handle env_var) {
             std::string e = text(env_var);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.get_user_secret(e); },
                 [](auto& awaited) { return python::to_py_str(awaited); });
           })
      .def("_ensure_absolute_path",
           [](const PySdk& s, py::handle path) {
             std::string p = text(path);
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk._ensure_absolute_path(p); },
                 [](auto& awaited) { return python::to_py_str(awaited); });
           })
      .def("update_ui",
           [](const PySdk& s) {
             AbstractTavrelSDK* sdk = &s.get();
             auto alive = s.alive;
             return operation([=]() -> asio::awaitable<py::object> {
               PySdk{sdk, alive}.get();
               co_await sdk->update_ui();
               co_return py::none();
             });
           })
      .def("clear_history",
           [](const PySdk& s) {
             AbstractTavrelSDK* sdk = &s.get();
             auto alive = s.alive;
             return operation([=]() -> asio::awaitable<py::object> {
               PySdk{sdk, alive}.get();
               co_await sdk->clear_history();
               co_return py::none();
             });
           })
      .def("write_log", [](const PySdk& s, py::handle message) { s.get().write_log(text(message)); })
      .def(
          "get_code_context",
          [](const PySdk& s, bool only_editing) {
            py::list out;
            // Copies are handed out, so a script that edits a range does not change the SDK's own
            // data.
            for (const auto& r : s.get().get_code_context(only_editing)) out.append(record_copy(r));
            return out;
          },
          py::arg("only_editing") = false)
      .def("current_step_was_deleted", [](const PySdk& s) { return s.get().current_step_was_deleted(); })
      .def("set_loading_message", [](const PySdk& s, py::handle message) { s.get().set_loading_message(text(message)); })
      .def(
          "raise_exception",
          [](const PySdk&, py::handle message, py::handle title, py::handle with_step) {
            // The order matters: the error must be pending before error_already_set is
            // constructed, since its constructor picks it up. The exception is raised at the call
            // itself, with no await. If the script lets it pass, rethrow_from_python() turns it
            // into a TavrelCustomException with this message, title and step.
            PyErr_SetObject(rt().custom_exception.ptr(), rt().custom_exception(message, title, with_step).ptr());
            throw py::error_already_set();
          },
          py::arg("message"), py::arg("title") = "Error while running step:", py::arg("with_step") = py::none());
}

// ---------------------------------------------------------------- the records

std::vector<ContextItem> items_of(const py::object& result, const std::string& owner) {
  try {
    // The codec reports a wrong element as a FieldError, which knows nothing of the script; it is
    // rethrown with the provider and the method named.
    return Codec<std::vector<ContextItem>>::from(python::from_python(result));
  } catch (const FieldError& e) {
    throw std::runtime_error(owner + ": provide_context_items must return a list of ContextItem: " + e.what());
  }
}

std::optional<ContextItem> item_of(const py::object& result, const std::string& owner) {
  // None is a valid answer and means that there is no such item; only other unsuitable values are
  // errors.
  if (result.is_none()) return std::nullopt;
  try {
    return Codec<ContextItem>::from(python::from_python(result));
  } catch (const FieldError& e) {
    throw std::runtime_error(owner + ": get_item must return a ContextItem or None: " + e.what());
  }
}


std::string owner_of(const Record& r, const std::string& name) {
  // For a kind CommitStep with the name Commit this gives CommitStep "Commit".
  return r.kind().name + " \"" + name + "\"";
}

// Keeps a script step and its delegate in step with each other, since they are separate records. A
// field added to Step that both should see has to be added here too, or the delegate would work
// with its own value.
void copy_common_fields(const Step& from, Step& to) {
  to.name = from.name;
  to.hide = from.hide;
  to.description = from.description;
  to.system_message = from.system_message;
  to.chat_context = from.chat_context;
  to.manage_own_chat_context = from.manage_own_chat_context;
}

// A step whose behaviour comes from a script class. For each method it asks the kind whether the
// script overrides it; if not, `state.delegate`, a record of the server kind the class derives
// from, does the work. Its methods call shared_from_this(), so an instance must be owned by a
// shared_ptr.
class ScriptStep : public ReversibleStep, public python::ScriptRecord, public std::enable_shared_from_this<ScriptStep> {
 public:
  python::ScriptState state;

  const KindInfo& kind() const override { return *state.kind; }
  RecordPtr clone() const override {
    // The copy constructor copies the state along with the fields, and the next line replaces it
    // with what state.copy() makes.
    auto copy = std::make_shared<ScriptStep>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }
  void post_init() override {
    ReversibleStep::post_init();
    if (state.delegate) state.delegate->post_init();
  }

  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override {
    // Holds a reference for the whole coroutine, so the step outlives the suspensions even if it
    // is dropped elsewhere meanwhile.
    auto self = shared_from_this();
    if (!state.kind->overrides("run")) co_return co_await inherited_run(sdk);
    // Lives in the coroutine frame until run ends. It comes after the override check because
    // inherited_run passes on the C++ SDK and needs no Python object.
    SdkHandle handle(sdk);
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    const std::string owner = owner_of(*this, name);
    // Named, not temporaries: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    DriveContext ctx{owner, [this, &sdk] { return deleted(sdk); }};
    py::object method = wrapper.attr("run");
    py::tuple args = py::make_tuple(handle.object);
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return observation_of(result, owner);
  }

  // The run of the kind the script's class derives from.
  asio::awaitable<ObservationPtr> inherited_run(AbstractTavrelSDK& sdk) {
    auto self = shared_from_this();
    auto inner = std::dynamic_pointer_cast<Step>(state.delegate);
    // With no delegate the class derives from Step itself, and the base version runs on this
    // record.
    if (!inner) co_return co_await Step::run(sdk);
    // The delegate runs with this step's values, such as its name, and what it changes during the
    // run, such as its description, is copied back. Without the second copy those changes would
    // stay on the delegate.
    copy_common_fields(*this, *inner);
    ObservationPtr observation = co_await inner->run(sdk);
    copy_common_fields(*inner, *this);
    co_return observation;
  }

  asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("describe")) {
      if (auto inner = std::dynamic_pointer_cast<Step>(state.delegate)) {
        copy_common_fields(*this, *inner);
        co_return co_await inner->describe(models);
      }
      co_return co_await Step::describe(models);
    }
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    py::object py_models = models ? py::cast(PyModels{models}) : py::none();
    // The empty predicate means that describing a step is not interrupted when the step is
    // deleted.
    DriveContext ctx{owner_of(*this, name), {}};
    py::object method = wrapper.attr("describe");
    py::tuple args = py::make_tuple(py_models);
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    // A script that returns None gives an empty description and not the text "None".
    co_return result.is_none() ? std::string() : text(result);
  }

  asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("reverse")) {
      // Does nothing if there is no reversible delegate, instead of falling to
      // ReversibleStep::reverse, which throws. Rewinding thus passes over script steps that do not
      // define `reverse`.
      if (auto inner = std::dynamic_pointer_cast<ReversibleStep>(state.delegate)) co_await inner->reverse(sdk);
      co_return;
    }
    SdkHandle handle(sdk);
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    DriveContext ctx{owner_of(*this, name), {}};
    py::object method = wrapper.attr("reverse");
    py::tuple args = py::make_tuple(handle.object);
    py::object ignored = co_await call_script(std::move(method), std::move(args), std::move(ctx));
  }

 private:
  // Whether this step's own node was deleted (sub-steps do not count).
  bool deleted(AbstractTavrelSDK& sdk) const {
    try {
      auto history = sdk.history();
      if (!history) return false;
      // Searches from the newest node backwards and compares addresses, so another step with equal
      // contents does not match. The first hit decides, so if the same step object stands in the
      // timeline twice, the later node counts.
      for (auto it = history->timeline.rbegin(); it != history->timeline.rend(); ++it) {
        if ((*it)->step.get() == this) return (*it)->deleted;
      }
    } catch (const std::exception&) {
    }
    // A step not found in the timeline counts as not deleted, as does a history that could not be
    // read; in doubt the script goes on running.
    return false;
  }
};

class ScriptPolicy : public Policy, public python::ScriptRecord, public std::enable_shared_from_this<ScriptPolicy> {
 public:
  python::ScriptState state;

  const KindInfo& kind() const override { return *state.kind; }
  RecordPtr clone() const override {
    auto copy = std::make_shared<ScriptPolicy>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }

  // Runs the policy below the script's class. It is public because the Python `Policy.next` calls
  // it for script policies.
  StepPtr inherited_next(const TavrelConfig& config, const History& history) {
    if (auto inner = std::dynamic_pointer_cast<Policy>(state.delegate)) return inner->next(config, history);
    return Policy::next(config, history);
  }

  StepPtr next(const TavrelConfig& config, const History& history) override {
    if (!state.kind->overrides("next")) return inherited_next(config, history);
    auto self = shared_from_this();
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    // The engine lends both; a script that keeps them finds them detached.
    py::object py_config = python::borrow_record(const_cast<TavrelConfig&>(config));
    py::object py_history = python::borrow_record(const_cast<History&>(history));
    py::object result;
    try {
      DriveContext ctx{kind().name, {}};
      // Policies are asked synchronously, so this uses call_plain(), which rejects an `async def
      // next`.
      result = call_plain(wrapper.attr("next"), py::make_tuple(py_config, py_history), ctx);
    } catch (...) {
      python::release_borrowed(py_config);
      python::release_borrowed(py_history);
      throw;
    }
    python::release_borrowed(py_config);
    python::release_borrowed(py_history);
    // None is passed on as a null pointer, meaning that the policy names no next step.
    if (result.is_none()) return nullptr;
    Value v = python::from_python(result);
    if (v.is_record()) {
      if (auto step = std::dynamic_pointer_cast<Step>(v.as_record())) return step;
    }
    throw std::runtime_error(kind().name + ".next must return a step or None, not " + v.type_name());
  }
};

class ScriptContextProvider : public ContextProvider,
                              public python::ScriptRecord,
                              public std::enable_shared_from_this<ScriptContextProvider> {
 public:
  python::ScriptState state;

  const KindInfo& kind() const override { return *state.kind; }
  RecordPtr clone() const override {
    auto copy = std::make_shared<ScriptContextProvider>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }

  asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("provide_context_items")) {
      auto inner = std::dynamic_pointer_cast<ContextProvider>(state.delegate);
      if (!inner) throw NotImplementedError(kind().name + " does not implement provide_context_items");
      // Only the title is carried over to the delegate, the one field that make_script_record
      // takes from it at creation.
      inner->title = title;
      co_return co_await inner->provide_context_items(workspace_dir);
    }
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    const std::string owner = kind().name + " \"" + title + "\"";
    DriveContext ctx{owner, {}};
    py::object method = wrapper.attr("provide_context_items");
    py::tuple args = py::make_tuple(python::to_py_str(workspace_dir));
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return items_of(result, owner);
  }

  asio::awaitable<std::optional<ContextItem>> get_item(ContextItemId id, std::string query) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("get_item")) co_return co_await ContextProvider::get_item(std::move(id), std::move(query));
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    const std::string owner = kind().name + " \"" + title + "\"";
    DriveContext ctx{owner, {}};
    py::object method = wrapper.attr("get_item");
    // The id goes in as a copy, so the script cannot change the parameter held in this frame.
    py::tuple args = py::make_tuple(record_copy(id), python::to_py_str(query));
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return item_of(result, owner);
  }
};

// The behaviour of the server's kinds, offered to scripts: a script calls
// `super().run(sdk)` or asks the built-in policy (`DefaultPolicy().next(...)`).
void define_kind_methods(py::module_&, py::module_&) {
  // The methods are set on the Python classes of Step and Policy, from which script classes
  // inherit them. A script's own `run` or `next` hides them, and `super()` reaches them.
  py::object step_class = python::class_of(Step::kind_info());
  step_class.attr("run") = py::cpp_function(
      [](py::handle self, const PySdk& s) {
        StepPtr step = record_argument<Step>(self, "self");
        AbstractTavrelSDK* sdk = &s.get();
        auto alive = s.alive;
        return operation([=]() -> asio::awaitable<py::object> {
          PySdk{sdk, alive}.get();
          ObservationPtr observation;
          // For a script step this calls inherited_run and not run(). run() would find the
          // script's override and call it again, so `super().run(sdk)` would never end.
          if (auto script = std::dynamic_pointer_cast<ScriptStep>(step)) observation = co_await script->inherited_run(*sdk);
          else observation = co_await step->run(*sdk);
          co_return record_result(observation);
        });
      },
      py::name("run"), py::is_method(step_class), py::arg("sdk"));
  py::object policy_class = python::class_of(Policy::kind_info());
  policy_class.attr("next") = py::cpp_function(
      [](py::handle self, py::handle config, py::handle history) -> py::object {
        auto policy = record_argument<Policy>(self, "self");
        auto cfg = record_argument<TavrelConfig>(config, "config");
        auto hist = record_argument<History>(history, "history");
        StepPtr next;
        // The same guard as for `run`: a script policy goes to the level below its override, while
        // a built-in policy such as DefaultPolicy runs its own next().
        if (auto script = std::dynamic_pointer_cast<ScriptPolicy>(policy)) next = script->inherited_next(*cfg, *hist);
        else next = policy->next(*cfg, *hist);
        return record_result(next);
      },
      py::name("next"), py::is_method(policy_class), py::arg("config"), py::arg("history"));
}

template <class R>
RecordPtr make_script_record(const std::shared_ptr<const python::ScriptKind>& kind) {
  auto r = std::make_shared<R>();
  // Must come before the defaults are copied, as the code below reads the delegate from this
  // state.
  r->state.init(kind);
  // A step derived from a step kind starts with that kind's defaults (its
  // name, hide, ...), as its own record would.
  if constexpr (std::is_same_v<R, ScriptStep>) {
    if (auto inner = std::dynamic_pointer_cast<Step>(r->state.delegate)) copy_common_fields(*inner, *r);
  }
  if constexpr (std::is_same_v<R, ScriptContextProvider>) {
    if (auto inner = std::dynamic_pointer_cast<ContextProvider>(r->state.delegate)) r->title = inner->title;
  }
  return r;
}

// The registrations run as a side effect of initialising this constant while the program loads.
// They are joined with &&, so one that returns false keeps the later ones from running. The method
// names listed for a base are the same ones its record passes to overrides(), so a new overridable
// method has to be added in both places.
[[maybe_unused]] const bool registered =
    python::register_script_base({&Step::kind_info, &make_script_record<ScriptStep>, {"run", "describe", "reverse"}}) &&
    python::register_script_base({&Policy::kind_info, &make_script_record<ScriptPolicy>, {"next"}}) &&
    python::register_script_base({&ContextProvider::kind_info,
                                  &make_script_record<ScriptContextProvider>,
                                  {"provide_context_items", "get_item"}}) &&
    python::register_package_extension(&define_sdk_types) && python::register_package_extension(&define_kind_methods);

}  // namespace

// Empty on purpose: a call from elsewhere makes the linker take this object file out of a static
// library, and with it the initialiser above that does the registration.
void link_script_extensions() {}

}  // namespace tavrel
