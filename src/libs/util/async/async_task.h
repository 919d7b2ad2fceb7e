#pragma once
// Background work on the event loop. create_async_task is the one way the
// server starts it: the task belongs to a TaskGroup (the process's, a
// connection's or a session's), which can cancel it and wait for it; a
// failure is logged at critical level, reported to the group's telemetry and
// answered by the caller's on_error, never lost.
//
//   create_async_task(session_tasks, handle_message(session, message),
//                     [session](std::exception_ptr e) { return show_error(session, e); },
//                     "main_input");

#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/util/async/task_group.h"

namespace tavrel {

using AsyncTaskErrorHandler = std::function<boost::asio::awaitable<void>(std::exception_ptr)>;

// Schedules `coro` in `group`; it starts at the loop's next turn, never
// inside this call (a cancelled group drops it). When it fails: logs
// "Exception caught from async task: " and the formatted error at critical
// level, sends the telemetry event "async_task_error" with "error_title" and
// "error_message", then starts the operation `on_error(error)` returns as a
// task of the same group, whose own failure is only logged. A task that ends
// normally, or that was cancelled (by its handle or its group), reports
// nothing; an operation_aborted that is not such a cancellation is a failure
// like any other.
AsyncTask create_async_task(TaskGroup& group, boost::asio::awaitable<void> coro,
                            AsyncTaskErrorHandler on_error = {}, std::string name = "task");

}  // namespace tavrel
