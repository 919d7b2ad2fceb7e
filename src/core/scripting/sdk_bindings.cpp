/*
 * Builds the pybind11 types through which a script's coroutine reaches the step SDK, its models,
 * its context and the streams they return. A method that waits converts its Python arguments at
 * once, copies them into a coroutine and returns that wrapped by operation(), so the work starts
 * only when the script awaits it. Quick reads and writes run directly, without an await. Sdk and
 * Context objects share one alive flag that turns false when the step's call ends, and they test
 * it before they use their raw pointers. define_sdk_types must run before a script can be handed
 * an Sdk object.
 */
#include "core/scripting/sdk_bindings.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/stl.h>

#include "core/history.h"
#include "core/scripting/conversions.h"
#include "core/scripting/driver.h"

namespace tavrel::scripting {

namespace asio = boost::asio;

namespace {

// Shares ownership of the stream, so that a pending read or close can hold its own reference and
// outlive the Python object it came from.
template <class Piece>
struct PyStream {
  std::shared_ptr<Stream<Piece>> stream;
};

// Wraps the model in a new Python object at each call, so scripts can't compare two reads of the
// same model with `is`. An unset model becomes None.
py::object model_or_none(const LLMPtr& llm) { return llm ? py::cast(PyModel{llm}) : py::none(); }

// An SDK operation of a script's step: the step must still be running when
// the operation starts, and its result is converted for Python.
template <class Call, class Convert>
py::object sdk_operation(const PySdk& s, Call call, Convert convert, bool cancellable = false) {
  // get() throws here if the step has already ended, so a late call fails before an operation
  // exists. The pointer and the flag are copied out of `s`, which belongs to a Python object that
  // may be gone when the coroutine runs.
  AbstractTavrelSDK* sdk = &s.get();
  auto alive = s.alive;
  return operation(
      [=]() -> asio::awaitable<py::object> {
        // Tests the flag again, because a script can keep the operation and await it after its
        // step has ended. The temporary PySdk is there only for the check in get().
        PySdk{sdk, alive}.get();
        // The result needs a name because the converters take it by non-const reference. This also
        // rules out SDK calls that return awaitable<void>, which have no value to store; those
        // methods build their operation themselves.
        auto awaited = co_await call(*sdk);
        co_return convert(awaited);
      },
      cancellable);
}

// The same, for operations whose result is a record (or nothing).
template <class Call>
py::object sdk_operation(const PySdk& s, Call call) {
  // Passes no cancellable argument, so these operations keep the default of false.
  return sdk_operation(s, std::move(call), [](auto& awaited) { return record_result(awaited); });
}


template <class Piece>
py::object convert_piece(const Piece& piece) {
  // Text pieces become a plain Python str, others go through json_result. With `if constexpr` the
  // branch not taken is discarded for that piece type.
  if constexpr (std::is_same_v<Piece, std::string>) return python::to_py_str(piece);
  else return json_result(piece);
}

// Gives a stream Python's asynchronous iterator protocol. `__aiter__` returns the object itself,
// so a second `async for` over it continues where the first stopped instead of starting again.
template <class Piece>
void define_stream(py::module_& runtime, const char* name) {
  py::class_<PyStream<Piece>>(runtime, name)
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__",
           [](PyStream<Piece>& s) {
             // The coroutine takes its own reference, since `s` is only valid during this call and
             // the read happens at the await.
             auto stream = s.stream;
             return operation([stream]() -> asio::awaitable<py::object> {
               std::optional<Piece> piece = co_await stream->next();
               // Only an empty optional ends the iteration, by raising StopAsyncIteration, which
               // `async for` expects. An empty string is still a piece and is passed on.
               if (!piece)
                 throw RaiseInScript(py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration)());
               co_return convert_piece(*piece);
             });
           })
      .def("aclose", [](PyStream<Piece>& s) {
        auto stream = s.stream;
        return operation([stream]() -> asio::awaitable<py::object> {
          // The stream is closed when the script awaits `aclose()`, not when it merely calls it.
          stream->close();
          co_return py::none();
        });
      });
}


}  // namespace

// Registers the types and fills the shared rt() record. The runtime module must already hold its
// Python definitions, such as ValidationError and operation_await, because reading a missing
// attribute throws. pybind11 refuses to register the same C++ type twice, so this can run only
// once.
void define_sdk_types(py::module_& top, py::module_& runtime) {
  auto& r = rt();
  r.runtime = runtime;
  r.top = top;
  r.custom_exception = runtime.attr("TavrelCustomException");
  r.validation_error = runtime.attr("ValidationError");
  r.format_error = runtime.attr("format_error");

  py::class_<Operation> op(runtime, "Operation");
  // `await` needs a method that returns an iterator, and the runtime module's Python function
  // operation_await supplies it.
  op.attr("__await__") = runtime.attr("operation_await");
  op.attr("__doc__") = "An operation of the Tavrel SDK; await it inside a step's run.";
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
            // Copies the shared pointer, which keeps the model alive until the request finishes
            // even if the script has dropped its Model object.
            auto llm = m.llm;
            std::string p = text(prompt);
            std::optional<ChatMessages> history;
            // None leaves the optional unset, so the model can tell a request without history from
            // one with a list.
            if (!with_history.is_none()) history = messages_argument(with_history);
            // Keywords other than prompt and with_history land in kwargs: `complete("hi",
            // temperature=0.2)` puts only temperature there.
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
            // The stream is created during the call and not inside an operation, so the script
            // uses `async for` on the result without awaiting the method first. Pieces are then
            // fetched one by one through `__anext__`.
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
             // The context is a raw pointer, so the flag must be tested before each use. A missing
             // flag counts as ended and is ruled out before it is dereferenced.
             if (!c.alive || !*c.alive) throw std::runtime_error("This context belongs to a step that has ended");
             try {
               return python::to_py_str(c.context->get(text(key)));
             } catch (const std::out_of_range&) {
               // A mapping's missing key: KeyError naming it.
               PyErr_SetObject(PyExc_KeyError, key.ptr());
               // Takes over the KeyError set just above, which pybind11 hands back to the
               // interpreter.
               throw py::error_already_set();
             }
           })
      .def("set", [](const PyContext& c, py::handle key, py::handle value) {
        if (!c.alive || !*c.alive) throw std::runtime_error("This context belongs to a step that has ended");
        c.context->set(text(key), text(value));
      });

  // Must register the type that `sdk.ide` returns, as pybind11 can't convert an unregistered type
  // and reading the property would raise a TypeError.
  define_ide_type(runtime);

  py::class_<PySdk>(runtime, "Sdk")
      .def_property_readonly("history", [](const PySdk& s) { return python::view_of(s.get().history()); })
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
            // A str is itself iterable, so it has to be tested first. Otherwise "ls" would become
            // the two commands "l" and "s".
            if (PyUnicode_Check(commands.ptr())) list.push_back(text(commands));
            else
              for (auto c : commands) list.push_back(text(c));
            auto c = optional_text(cwd), n = optional_text(name), d = optional_text(description);
            auto alive = s.alive;
            return operation([=]() -> asio::awaitable<py::object> {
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
            // Converted during the call, so a bad range raises there and not at the await. None
            // leaves it unset, which means the whole file.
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
             // append_to_file yields no value, so sdk_operation can't wrap it. The step check is
             // repeated here and the script gets None.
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
            RecordPtr e = edit_argument(edit, "edit");
            auto n = optional_text(name), d = optional_text(description);
            return sdk_operation(
                s, [=](AbstractTavrelSDK& sdk) { return sdk.apply_filesystem_edit(e, n, d); });
          },
          py::arg("edit"), py::arg("name") = py::none(), py::arg("description") = py::none())
      .def("wait_for_user_input",
           [](const PySdk& s) {
             // The one SDK operation here that passes true for cancellable. It also names a
             // converter, because the result is a string and not a record.
             return sdk_operation(
                 s, [=](AbstractTavrelSDK& sdk) { return sdk.wait_for_user_input(); },
                 [](auto& awaited) { return python::to_py_str(awaited); }, true);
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
             // Written out for the same reason as append_to_file: there is no result to convert.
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
            // Runs at once, without an await. The SDK returns the ranges in a temporary vector
            // that dies after the loop, so each one is copied into the Python list.
            py::list out;
            for (const auto& r : s.get().get_code_context(only_editing)) out.append(record_copy(r));
            return out;
          },
          py::arg("only_editing") = false)
      .def("current_step_was_deleted", [](const PySdk& s) { return s.get().current_step_was_deleted(); })
      .def("set_loading_message", [](const PySdk& s, py::handle message) { s.get().set_loading_message(text(message)); })
      .def(
          "raise_exception",
          [](const PySdk&, py::handle message, py::handle title, py::handle with_step) {
            // Raises from the call itself, with no await, and never touches the SDK. The exception
            // is built by calling the Python class, so scripts can catch it as that type.
            PyErr_SetObject(rt().custom_exception.ptr(), rt().custom_exception(message, title, with_step).ptr());
            throw py::error_already_set();
          },
          py::arg("message"), py::arg("title") = "Error while running step:", py::arg("with_step") = py::none());
}

}  // namespace tavrel::scripting
