/*
 * Runs coroutines as tasks and keeps track of them in a tree of Cores. spawn_in() lists a task in
 * its Core and launches it; at the end the Finisher takes it off the list and wakes the waits on
 * that Core and its ancestors, and then the end callback runs. Cancelling goes the other way, from
 * a Core down to its tasks and children. A task's completion handler holds its Core, so the
 * bookkeeping outlives the TaskGroup object while tasks still run.
 */
#include "libs/util/async/task_group.h"

#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/util/async/event.h"
#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"

namespace tavrel {

namespace asio = boost::asio;

struct AsyncTask::State {
  std::string name;
  // Must outlive the operation bound to its slot; the Finisher in the completion handler keeps
  // this State alive for that.
  asio::cancellation_signal signal;
  bool cancel_requested = false;
  bool done = false;
};

void AsyncTask::cancel() {
  if (!state_ || state_->done || state_->cancel_requested) return;
  // Set before emitting, because the signal may end the task at once and finish() reads this flag
  // to tell whether it was cancelled.
  state_->cancel_requested = true;
  state_->signal.emit(asio::cancellation_type::all);
}

bool AsyncTask::done() const { return !state_ || state_->done; }

const std::string& AsyncTask::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

struct TaskGroup::Core {
  asio::any_io_executor executor;
  std::string name;
  // Strong upwards and weak downwards, which avoids a cycle: a child can notify its parent's Core
  // even after the parent's TaskGroup is gone.
  std::shared_ptr<Core> parent;
  std::shared_ptr<AsyncTaskTelemetryHook> telemetry;  // one for the whole tree
  std::list<std::shared_ptr<AsyncTask::State>> tasks;
  std::vector<std::weak_ptr<Core>> children;
  // Waits in progress; each lives in its waiting coroutine's frame.
  std::vector<Event*> watchers;
  bool cancelled = false;

  void notify() {
    for (Event* e : watchers) e->set();
    if (parent) parent->notify();
  }

  bool idle() const {
    if (!tasks.empty()) return false;
    for (const auto& weak : children) {
      if (auto child = weak.lock(); child && !child->idle()) return false;
    }
    return true;
  }

  void cancel() {
    // Set first, so that a task started by something this cancellation triggers is dropped by
    // spawn_in().
    cancelled = true;
    // A cancellation handler may end a task at once; work on copies.
    for (auto state : std::vector<std::shared_ptr<AsyncTask::State>>(tasks.begin(), tasks.end())) {
      AsyncTask(state).cancel();
    }
    for (const auto& weak : std::vector<std::weak_ptr<Core>>(children)) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  void collect_running(std::vector<std::string>& out) const {
    for (const auto& state : tasks) out.push_back(name + ": " + state->name);
    for (const auto& weak : children) {
      if (auto child = weak.lock()) child->collect_running(out);
    }
  }
};

namespace {

asio::awaitable<void> start_at_next_turn(asio::awaitable<void> coro) {
  // co_spawn would run the first part inline when called from the loop.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(coro);
}

// Takes a task out of its group once, when it ends or, if the loop is torn
// down first, when its completion handler is destroyed without being called.
class Finisher {
 public:
  Finisher(std::shared_ptr<TaskGroup::Core> core, std::shared_ptr<AsyncTask::State> state,
           std::list<std::shared_ptr<AsyncTask::State>>::iterator position)
      : core_(std::move(core)), state_(std::move(state)), position_(position) {}
  // After a normal end this does nothing, since done is already set; at a teardown it removes the
  // task without calling the end callback.
  ~Finisher() { finish(); }
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Whether the task had been cancelled.
  bool finish() {
    if (!state_->done) {
      state_->done = true;
      core_->tasks.erase(position_);
      core_->notify();
    }
    return state_->cancel_requested;
  }

 private:
  std::shared_ptr<TaskGroup::Core> core_;
  std::shared_ptr<AsyncTask::State> state_;
  std::list<std::shared_ptr<AsyncTask::State>>::iterator position_;
};

}  // namespace

namespace detail {

AsyncTask spawn_in(const std::shared_ptr<TaskGroup::Core>& core, asio::awaitable<void> coro, std::string name,
                   TaskGroup::EndHandler on_end) {
  auto state = std::make_shared<AsyncTask::State>();
  state->name = std::move(name);
  if (core->cancelled) {
    // The owner is closing: the work would only be cancelled at its first wait.
    logger().debug("Task " + state->name + " not started: " + core->name + " is closing");
    // The caller gets a handle that is already done; the coroutine is destroyed without running
    // and on_end is not called.
    state->done = true;
    return AsyncTask(std::move(state));
  }
  auto position = core->tasks.insert(core->tasks.end(), state);
  // Shared, so that moving or copying the handler does not run the Finisher's destructor early.
  auto finisher = std::make_shared<Finisher>(core, state, position);
  asio::co_spawn(core->executor, start_at_next_turn(std::move(coro)),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [finisher = std::move(finisher), on_end = std::move(on_end)](std::exception_ptr error) {
                       // The task is off the list before on_end runs. An error handler that on_end
                       // starts joins the list in the same turn, before a woken wait() checks
                       // idle() again, so the wait covers it as well.
                       const bool cancelled = finisher->finish();
                       if (on_end) on_end(error, cancelled);
                     }));
  return AsyncTask(std::move(state));
}

const AsyncTaskTelemetryHook& telemetry_of(const TaskGroup::Core& core) { return *core.telemetry; }

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name, AsyncTaskTelemetryHook telemetry)
    : core_(std::make_shared<Core>()) {
  core_->executor = std::move(executor);
  core_->name = std::move(name);
  core_->telemetry = std::make_shared<AsyncTaskTelemetryHook>(std::move(telemetry));
}

TaskGroup::TaskGroup(TaskGroup& parent, std::string name) : core_(std::make_shared<Core>()) {
  core_->executor = parent.core_->executor;
  core_->name = std::move(name);
  core_->parent = parent.core_;
  core_->telemetry = parent.core_->telemetry;
  // A cancelled parent has already passed the cancellation on to its children, so a child made
  // later must start out cancelled.
  core_->cancelled = parent.core_->cancelled;
  auto& siblings = parent.core_->children;
  // Without this, a long-lived parent would collect a dead entry for each child it ever had.
  std::erase_if(siblings, [](const std::weak_ptr<Core>& c) { return c.expired(); });
  siblings.push_back(core_);
}

TaskGroup::~TaskGroup() { core_->cancel(); }

const std::string& TaskGroup::name() const { return core_->name; }
const asio::any_io_executor& TaskGroup::executor() const { return core_->executor; }
void TaskGroup::set_telemetry(AsyncTaskTelemetryHook telemetry) { *core_->telemetry = std::move(telemetry); }
const AsyncTaskTelemetryHook& TaskGroup::telemetry() const { return *core_->telemetry; }

void TaskGroup::cancel() { core_->cancel(); }
bool TaskGroup::cancelled() const { return core_->cancelled; }
bool TaskGroup::idle() const { return core_->idle(); }

std::vector<std::string> TaskGroup::running() const {
  std::vector<std::string> out;
  core_->collect_running(out);
  return out;
}

AsyncTask TaskGroup::spawn(asio::awaitable<void> coro, std::string name, EndHandler on_end) {
  return detail::spawn_in(core_, std::move(coro), std::move(name), std::move(on_end));
}

// The body starts when the awaitable is first awaited, so the TaskGroup must still exist then. A
// task that waits on its own group keeps that group from being idle.
asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration limit) {
  // The core, not this object: the owner may go away while it waits.
  const std::shared_ptr<Core> core = core_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Event changed(co_await asio::this_coro::executor);
  core->watchers.push_back(&changed);
  // Removes the pointer on every way out, an exception included, so notify() does not reach a dead
  // Event. It is declared after changed and therefore destroyed before it.
  struct Unwatch {
    Core& core;
    Event* event;
    ~Unwatch() { std::erase(core.watchers, event); }
  } unwatch{*core, &changed};

  while (!core->idle()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Nothing suspends between the idle() check and the wait, so no task can end unseen around
    // this reset. Without it, the event would stay set and the loop would spin.
    changed.reset();
    // The time left shrinks: with a limit of 5 s and a task ending after 2 s, the next pass waits
    // at most 3 s.
    if (!co_await within(deadline - now, changed.wait())) break;
  }
  // The last task may have ended just as the time ran out, so this is checked again before
  // warning.
  if (core->idle()) co_return true;

  std::vector<std::string> still_running;
  core->collect_running(still_running);
  std::string names;
  for (const std::string& task : still_running) names += (names.empty() ? "" : ", ") + task;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (core->cancelled) {
    logger().warning("Tasks ignored cancellation for " + std::to_string(ms) + " ms: " + names);
  } else {
    logger().warning("Tasks still running after " + std::to_string(ms) + " ms: " + names);
  }
  co_return false;
}

asio::awaitable<bool> TaskGroup::close(std::chrono::steady_clock::duration limit) {
  // Runs when close() is first awaited; calling close() without awaiting it cancels nothing.
  cancel();
  co_return co_await wait(limit);
}

}  // namespace tavrel
