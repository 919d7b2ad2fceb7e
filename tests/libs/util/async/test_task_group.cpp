/*
 * Checks how a tree of task groups starts, cancels, awaits and reports its tasks. Tasks are
 * started in a group with create_async_task(); cancelling or closing a group reaches down to its
 * children, while running(), idle() and wait() on a parent take in the tasks of its descendants.
 * The helper coroutines end politely or stubbornly when cancelled, and Outcomes counts how. The
 * fixture gathers log records and failure reports, so a case can also show that ordinary
 * cancellation leaves no trace.
 */
#include "libs/util/async/task_group.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/util/async/async_task.h"
#include "libs/util/async/event.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::next_turn;
using testing::run_async;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for an hour unless cancelled; counts how it ended.
struct Outcomes {
  int cancelled = 0;
  int finished = 0;
};
// The shared pointer is held in the coroutine frame, so the counts stay valid however late the
// task unwinds.
asio::awaitable<void> wait_for_cancel(std::shared_ptr<Outcomes> out) {
  try {
    co_await sleep_for(std::chrono::hours(1));
    ++out->finished;
  } catch (const boost::system::system_error&) {
    ++out->cancelled;
    // Rethrown so that the task ends as cancelled and not as one that completed normally.
    throw;
  }
}

// Catches the cancellation and goes on working for `extra`.
asio::awaitable<void> ignore_cancel(std::chrono::milliseconds extra) {
  try {
    co_await sleep_for(std::chrono::hours(1));
  } catch (const boost::system::system_error&) {
  }
  // Without the reset the coroutine still counts as cancelled, and the next co_await would throw
  // at once instead of working on for `extra`.
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(extra);
}

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { logger().set_stderr_enabled(false); }
  // The logger is shared by the tests, so its output has to be switched on again for those that
  // follow.
  void TearDown() override { logger().set_stderr_enabled(true); }

  // A root group whose failure reports land in events_.
  std::unique_ptr<TaskGroup> root(const asio::any_io_executor& ex) {
    // The callback holds `this`, so a group made here must not outlive the fixture.
    return std::make_unique<TaskGroup>(ex, "server", [this](const std::string& name, json::object) {
      events_.push_back(name);
    });
  }

  LogCapture log_;
  std::vector<std::string> events_;
};

TEST_F(TaskGroupTest, CloseCancelsTheTasksOfTheGroupAndItsChildrenAndWaitsForThem) {
  auto outcomes = std::make_shared<Outcomes>();
  run_async([&]() -> asio::awaitable<void> {
    auto server = root(co_await asio::this_coro::executor);
    // Parents are declared before their children, so destruction, which runs in reverse, takes the
    // children first.
    TaskGroup connection(*server, "connection");
    TaskGroup session(connection, "session");
    TaskGroup other(*server, "other connection");
    create_async_task(*server, wait_for_cancel(outcomes), {}, "telemetry");
    create_async_task(connection, wait_for_cancel(outcomes), {}, "reader");
    auto step = create_async_task(session, wait_for_cancel(outcomes), {}, "step");
    create_async_task(other, wait_for_cancel(outcomes), {}, "reader");
    // The tasks must be inside their try block before they are cancelled, or the outcome counts
    // would miss them.
    co_await next_turn();
    co_await next_turn();
    // The root lists its descendants' tasks too, each under the name of the group that owns it.
    EXPECT_THAT(server->running(), UnorderedElementsAre("server: telemetry", "connection: reader",
                                                        "session: step", "other connection: reader"));

    // Closing the connection ends its own work and its session's, nothing else.
    EXPECT_TRUE(co_await connection.close(5s));
    EXPECT_TRUE(step.done());
    EXPECT_TRUE(session.cancelled());
    // The connection's reader and the session's step. Closing the server adds telemetry and the
    // other reader, which makes 4.
    EXPECT_EQ(outcomes->cancelled, 2);
    EXPECT_THAT(server->running(), UnorderedElementsAre("server: telemetry", "other connection: reader"));

    // Stopping the server ends the rest.
    EXPECT_TRUE(co_await server->close(5s));
    EXPECT_TRUE(server->idle());
    EXPECT_EQ(outcomes->cancelled, 4);
  });
  EXPECT_EQ(outcomes->finished, 0);
  EXPECT_THAT(log_.records(), IsEmpty());  // cancelled work reports nothing
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(TaskGroupTest, WaitEndsWhenTheTasksEndOrAtItsLimit) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = root(co_await asio::this_coro::executor);
    EXPECT_TRUE(co_await server->wait(1ms));  // nothing running
    create_async_task(*server, sleep_for(20ms), {}, "short");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await server->wait(5s));
    // The 20 ms task must end the wait. A wait that slept out its 5 s limit would fail this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    create_async_task(*server, sleep_for(std::chrono::hours(1)), {}, "long");
    EXPECT_FALSE(co_await server->wait(20ms));
    EXPECT_FALSE(server->cancelled());  // waiting cancels nothing
    EXPECT_THAT(server->running(), ElementsAre("server: long"));
    server->cancel();
    // cancel() only asks; the wait gives the task time to unwind.
    EXPECT_TRUE(co_await server->wait(5s));
  });
  EXPECT_THAT(log_.messages(LogLevel::Warning), ElementsAre("Tasks still running after 20 ms: server: long"));
}

TEST_F(TaskGroupTest, ATaskThatIgnoresCancellationIsReportedByName) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = root(co_await asio::this_coro::executor);
    TaskGroup session(*server, "session 7");
    // Works on for 300 ms after the cancellation, ten times the 30 ms that close() allows below.
    // The polite task ends within that limit and must not be named.
    create_async_task(session, ignore_cancel(300ms), {}, "stubborn step");
    create_async_task(session, wait_for_cancel(std::make_shared<Outcomes>()), {}, "polite step");
    co_await next_turn();
    co_await next_turn();
    EXPECT_FALSE(co_await session.close(30ms));
    EXPECT_THAT(session.running(), ElementsAre("session 7: stubborn step"));
    // The parent still sees it, until it ends by itself.
    EXPECT_FALSE(server->idle());
    // The stubborn task's remaining time, under 300 ms, fits well within this limit.
    EXPECT_TRUE(co_await server->wait(5s));
  });
  EXPECT_THAT(log_.messages(LogLevel::Warning),
              ElementsAre("Tasks ignored cancellation for 30 ms: session 7: stubborn step"));
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(TaskGroupTest, ACancelledGroupOrItsNewChildrenRunNothingMore) {
  bool ran = false;
  run_async([&]() -> asio::awaitable<void> {
    auto server = root(co_await asio::this_coro::executor);
    server->cancel();
    // Created after the cancellation, so the child has to take over its parent's cancelled state
    // at construction.
    TaskGroup late_child(*server, "late connection");
    auto mark = [](bool& ran) -> asio::awaitable<void> {
      ran = true;
      co_return;
    };
    auto dropped = create_async_task(*server, mark(ran), {}, "late");
    create_async_task(late_child, mark(ran), {}, "late too");
    // Checked before the loop gets a turn: the handle is done as soon as it is returned.
    EXPECT_TRUE(dropped.done());
    co_await next_turn();
    co_await next_turn();
    EXPECT_TRUE(server->idle());
  });
  EXPECT_FALSE(ran);
}

TEST_F(TaskGroupTest, DestroyingAGroupCancelsItsTasks) {
  auto outcomes = std::make_shared<Outcomes>();
  run_async([&]() -> asio::awaitable<void> {
    auto server = root(co_await asio::this_coro::executor);
    // Declared outside the block so that the handle can be asked about the task after its group is
    // gone.
    AsyncTask task;
    {
      TaskGroup session(*server, "session");
      task = create_async_task(session, wait_for_cancel(outcomes), {}, "step");
      co_await next_turn();
      co_await next_turn();
    }
    EXPECT_TRUE(co_await server->wait(5s));  // the parent still waits for it
    EXPECT_TRUE(task.done());
  });
  EXPECT_EQ(outcomes->cancelled, 1);
  EXPECT_THAT(events_, IsEmpty());
}

// The loop may be torn down with tasks still suspended (the server's stop
// abandons them); neither order of destruction may touch freed memory.
TEST_F(TaskGroupTest, OutlivesOrPrecedesItsLoop) {
  auto outcomes = std::make_shared<Outcomes>();
  {
    // Held by pointer so that the loop can be destroyed first, while the group and the task handle
    // still exist.
    auto io = std::make_unique<asio::io_context>();
    TaskGroup group(io->get_executor(), "server");
    auto task = create_async_task(group, wait_for_cancel(outcomes));
    io->run_for(20ms);
    // Destroys the suspended frame without resuming it, so its catch block does not run and
    // nothing is counted.
    io.reset();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(group.idle());
    // The task is already gone; the late cancel must find nothing to act on.
    task.cancel();
  }
  {
    asio::io_context io;
    {
      TaskGroup group(io.get_executor(), "server");
      create_async_task(group, wait_for_cancel(outcomes));
      io.run_for(20ms);
    }
    // The loop is not stopped, since the first run ended at its limit with work left. This run
    // lets the cancelled task unwind and returns early once nothing remains.
    io.run_for(1s);
  }
  // Counts the second block's task alone.
  EXPECT_EQ(outcomes->cancelled, 1);
}

}  // namespace
}  // namespace tavrel
