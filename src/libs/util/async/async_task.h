#pragma once
// Background work on the event loop. create_async_task is the one way the
// server starts it: a failure is logged at critical level, reported to
// telemetry and answered by the caller's on_error, never lost.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace tavrel {

// Handle of a started task; callers may drop it.
class AsyncTask {
 public:
  struct State;
  AsyncTask() = default;
  explicit AsyncTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Asks the task to stop at its next waiting point; a cancelled task reports
  // nothing.
  void cancel();
  bool done() const;

 private:
  std::shared_ptr<State> state_;
};

using AsyncTaskErrorHandler = std::function<boost::asio::awaitable<void>(std::exception_ptr)>;

// Schedules `coro` on `executor`; it starts at the loop's next turn, never
// inside this call. When it fails: logs "Exception caught from async task: "
// and the formatted error at critical level, sends the telemetry event
// "async_task_error" with "error_title" and "error_message", then starts the
// operation `on_error(error)` returns as a task of its own, whose failure is
// only logged.
AsyncTask create_async_task(const boost::asio::any_io_executor& executor,
                            boost::asio::awaitable<void> coro,
                            AsyncTaskErrorHandler on_error = {});

using AsyncTaskTelemetryHook =
    std::function<void(const std::string& event, boost::json::object properties)>;
// Filled by the telemetry component; empty sends nothing.
void set_async_task_telemetry_hook(AsyncTaskTelemetryHook hook);

}  // namespace tavrel
