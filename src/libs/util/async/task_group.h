#pragma once
// Who owns running background work. Every task started with
// create_async_task belongs to a TaskGroup and has a cancellation signal of
// its own. The process has the root group; each connection and each session
// has a child group, so that closing the connection, removing the session or
// stopping the server cancels exactly its own work and waits for it.
//
//   TaskGroup process(ioc.get_executor(), "server", report_to_telemetry);
//   TaskGroup session(process, "session " + id);    // cancelled with its parent
//   create_async_task(session, run_step(step_ptr, session_ptr), show_error, "step");
//   ...
//   bool all_ended = co_await session.close(std::chrono::seconds(5));
//
// A task's coroutine should hold what it uses by shared_ptr (its step, its
// session): cancellation ends it at its next wait, which may come after the
// owner that cancelled it is gone. A task that has not ended when close()'s
// time limit passes is logged by name at warning level ("ignored
// cancellation"). Used from the event loop's thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace tavrel {

// Receives the telemetry event of a failed task ("async_task_error").
using AsyncTaskTelemetryHook =
    std::function<void(const std::string& event, boost::json::object properties)>;

class TaskGroup;

// Handle of a started task; callers may drop it.
class AsyncTask {
 public:
  struct State;
  AsyncTask() = default;
  explicit AsyncTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Asks the task to stop at its next waiting point; a cancelled task
  // reports nothing.
  void cancel();
  bool done() const;
  const std::string& name() const;

 private:
  std::shared_ptr<State> state_;
};

class TaskGroup {
 public:
  // A root group: tasks run on `executor`; failed tasks' events go to
  // `telemetry` (none when empty).
  TaskGroup(boost::asio::any_io_executor executor, std::string name,
            AsyncTaskTelemetryHook telemetry = {});
  // A child group: same executor and telemetry as `parent`, cancelled when it
  // is, and waited for by the parent's wait().
  TaskGroup(TaskGroup& parent, std::string name);
  // Cancels what still runs (without waiting): tasks must not outlive their
  // owner's interest in them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& name() const;
  const boost::asio::any_io_executor& executor() const;
  // Replaces the telemetry of the whole tree this group belongs to.
  void set_telemetry(AsyncTaskTelemetryHook telemetry);

  // Cancels every running task and child group. Tasks given to a cancelled
  // group are dropped without running.
  void cancel();
  bool cancelled() const;

  // Waits until every task of this group and of its children has ended, at
  // most `limit`. True when they all ended; otherwise logs the names of
  // those still running at warning level and returns false.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
  // cancel(), then wait(limit).
  boost::asio::awaitable<bool> close(std::chrono::steady_clock::duration limit);

  // Tasks still running in this group and its children ("group/task" names).
  std::vector<std::string> running() const;
  bool idle() const;

  // Starts `coro` at the loop's next turn as a task of this group and calls
  // `on_end` when it ends, with its failure (null when it ended normally)
  // and whether it had been cancelled. create_async_task is the server's way
  // to start work; this is what it is built on.
  using EndHandler = std::function<void(std::exception_ptr error, bool cancelled)>;
  AsyncTask spawn(boost::asio::awaitable<void> coro, std::string name, EndHandler on_end);

  // The telemetry of the tree (possibly empty).
  const AsyncTaskTelemetryHook& telemetry() const;

  struct Core;  // shared with the tasks, which may outlive this object
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

namespace detail {
// What TaskGroup::spawn does, for a group known only by its core (a task
// answering another's failure joins that task's group, whose owner may be
// gone by then; a cancelled group drops it).
AsyncTask spawn_in(const std::shared_ptr<TaskGroup::Core>& core, boost::asio::awaitable<void> coro,
                   std::string name, TaskGroup::EndHandler on_end);
const AsyncTaskTelemetryHook& telemetry_of(const TaskGroup::Core& core);
}  // namespace detail

}  // namespace tavrel
