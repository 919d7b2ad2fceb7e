#include "libs/util/async/async_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"

namespace tavrel {

namespace asio = boost::asio;

struct AsyncTask::State {
  asio::cancellation_signal cancel;
  bool cancel_requested = false;
  bool done = false;
};

void AsyncTask::cancel() {
  if (state_ && !state_->done) {
    state_->cancel_requested = true;
    state_->cancel.emit(asio::cancellation_type::all);
  }
}

bool AsyncTask::done() const { return !state_ || state_->done; }

namespace {

AsyncTaskTelemetryHook& telemetry_hook() {
  static AsyncTaskTelemetryHook hook;
  return hook;
}

asio::awaitable<void> start_at_next_turn(asio::awaitable<void> coro) {
  // co_spawn would run the first part inline when called from the loop.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(coro);
}

void report_failure(const std::exception_ptr& error) {
  const std::string text = format_exception(error);
  logger().critical("Exception caught from async task: " + text);
  if (auto& hook = telemetry_hook()) {
    try {
      hook("async_task_error", {{"error_title", exception_title(error)}, {"error_message", text}});
    } catch (const std::exception& e) {
      logger().warning(std::string("Could not report a failed async task: ") + e.what());
    }
  }
}

void start_error_handler(const asio::any_io_executor& executor, const AsyncTaskErrorHandler& on_error,
                         const std::exception_ptr& error) {
  asio::awaitable<void> answer;
  try {
    answer = on_error(error);
  } catch (...) {
    logger().error("Error handler of async task failed: " + format_exception(std::current_exception()));
    return;
  }
  asio::co_spawn(executor, start_at_next_turn(std::move(answer)), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) {
      logger().error("Error handler of async task failed: " + format_exception(e));
    }
  });
}

}  // namespace

void set_async_task_telemetry_hook(AsyncTaskTelemetryHook hook) { telemetry_hook() = std::move(hook); }

AsyncTask create_async_task(const asio::any_io_executor& executor, asio::awaitable<void> coro,
                            AsyncTaskErrorHandler on_error) {
  auto state = std::make_shared<AsyncTask::State>();
  asio::co_spawn(
      executor, start_at_next_turn(std::move(coro)),
      asio::bind_cancellation_slot(
          state->cancel.slot(),
          [state, executor, on_error = std::move(on_error)](std::exception_ptr error) {
            state->done = true;
            if (!error || state->cancel_requested || is_cancellation(error)) return;
            report_failure(error);
            if (on_error) start_error_handler(executor, on_error, error);
          }));
  return AsyncTask(std::move(state));
}

}  // namespace tavrel
