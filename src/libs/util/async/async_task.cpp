/*
 * Starts work in a task group and decides what its end means. create_async_task gives the group an
 * end callback that sorts the outcome: no error and cancellation stop there, while another failure
 * goes to report_failure and then to start_error_handler. The error handler runs as a further task
 * of the same group core, so cancelling the group cancels it too.
 */
#include "libs/util/async/async_task.h"

#include <memory>

#include "libs/util/logging.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace asio = boost::asio;

namespace {

void report_failure(const AsyncTaskTelemetryHook& telemetry, const std::exception_ptr& error) {
  const std::string text = format_exception(error);
  logger().critical("Exception caught from async task: " + text);
  if (!telemetry) return;
  // This runs inside the failed task's completion handler, so an exception from the hook would
  // leave through the event loop and the error handler would not start.
  try {
    telemetry("async_task_error", {{"error_title", exception_title(error)}, {"error_message", text}});
  } catch (...) {
    logger().warning("Could not report a failed async task: " + format_exception(std::current_exception()));
  }
}

void start_error_handler(const std::shared_ptr<TaskGroup::Core>& core, const std::string& name,
                         const AsyncTaskErrorHandler& on_error, const std::exception_ptr& error) {
  // A handler written as a coroutine lambda reads its captures through the
  // closure, so the closure must live until the handler's coroutine ends.
  auto handler = std::make_shared<AsyncTaskErrorHandler>(on_error);
  asio::awaitable<void> answer;
  // A handler that is a plain function can throw here, before there is a coroutine to spawn.
  try {
    answer = (*handler)(error);
  } catch (...) {
    logger().error("Error handler of async task failed: " + format_exception(std::current_exception()));
    return;
  }
  // Going through spawn_in rather than create_async_task keeps a failing handler from being
  // answered by another handler.
  detail::spawn_in(core, std::move(answer), name + " (error handler)",
                   [handler](std::exception_ptr e, bool cancelled) {
                     if (e && !cancelled) logger().error("Error handler of async task failed: " + format_exception(e));
                   });
}

}  // namespace

AsyncTask create_async_task(TaskGroup& group, asio::awaitable<void> coro, AsyncTaskErrorHandler on_error,
                            std::string name) {
  std::weak_ptr<TaskGroup::Core> weak_core = group.core();
  auto on_end = [weak_core, name, on_error = std::move(on_error)](std::exception_ptr error, bool cancelled) {
    if (!error) return;
    if (cancelled) {
      // Cancelled work may fail on its way out; that is no failure of the server.
      if (!is_cancellation(error)) logger().debug("Cancelled task " + name + " ended with: " + format_exception(error));
      return;
    }
    auto core = weak_core.lock();
    report_failure(core ? detail::telemetry_of(*core) : AsyncTaskTelemetryHook{}, error);
    if (core && on_error) start_error_handler(core, name, on_error, error);
  };
  return group.spawn(std::move(coro), std::move(name), std::move(on_end));
}

}  // namespace tavrel
