/*
 * Runs coroutines through create_async_task and checks what a succeeding, failing or cancelled one
 * leaves behind. Two sinks are watched: the captured log, and the events that a TaskGroup hands to
 * its report callback. Each fixture test makes a group inside run_async, because the group takes
 * its executor from the running coroutine, then lets the loop turn with next_turn or wait_until.
 * The sinks are mostly checked after run_async has returned. The last test needs no loop and pins
 * the error text that the log and the reports are built from.
 */
#include "libs/util/async/async_task.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/util/text/error_format.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::LogCapture;
using testing::next_turn;
using testing::run_async;
using testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The empty message forces exception_title to fall back to the type, and the anonymous namespace
// becomes part of the printed name.
struct QuotaExceeded : std::runtime_error {
  QuotaExceeded() : std::runtime_error("") {}
};

struct Event {
  std::string name;
  json::object properties;
};

class AsyncTaskTest : public ::testing::Test {
 protected:
  // Keeps the expected failures off the test output; they still reach LogCapture. TearDown
  // switches stderr back on because the logger is shared beyond this fixture.
  void SetUp() override { logger().set_stderr_enabled(false); }
  void TearDown() override { logger().set_stderr_enabled(true); }

  // The group tasks run in; its failure reports land in events_.
  asio::awaitable<std::unique_ptr<TaskGroup>> group() {
    // Tasks run on the loop of the coroutine that awaits this. The callback captures the fixture,
    // which outlives the group because each test keeps its group local to the run_async body.
    co_return std::make_unique<TaskGroup>(co_await asio::this_coro::executor, "test",
                                          [this](const std::string& name, json::object props) {
                                            events_.push_back({name, std::move(props)});
                                          });
  }

  LogCapture log_;
  std::vector<Event> events_;
};

// The error is taken by value, so the coroutine frame keeps it alive. Waiting a turn first makes
// the failure come from a resumed task and not from its very first step.
asio::awaitable<void> fail_with(std::exception_ptr error) {
  co_await next_turn();
  std::rethrow_exception(error);
}

TEST_F(AsyncTaskTest, StartsAtTheLoopsNextTurnAndReportsNothingWhenItSucceeds) {
  run_async([&]() -> asio::awaitable<void> {
    bool ran = false;
    auto tasks = co_await group();
    // The flag is passed as a parameter and not captured: the lambda object dies at the end of
    // this statement, while the coroutine frame keeps its own parameters until the task ends.
    auto task = create_async_task(*tasks,
                                  [](bool& ran) -> asio::awaitable<void> {
                                    ran = true;
                                    co_return;
                                  }(ran));
    // Nothing was awaited since the task was created, so the loop has had no turn in which to
    // start it.
    EXPECT_FALSE(ran);
    co_await wait_until([&] { return task.done(); });
    EXPECT_TRUE(ran);
  });
  EXPECT_THAT(log_.records(), IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(AsyncTaskTest, AFailureIsLoggedReportedAndAnsweredByOnError) {
  struct Case {
    std::exception_ptr error;
    std::string title;
    std::string text_start;
  };
  // `title` is the short form and `text_start` begins the full text. The thrown int has no message
  // at all, so its title is "int()" and its text starts with the bare type name.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("model timed out")), "model timed out",
       "std::runtime_error: model timed out"},
      // An empty message: the title names the error's kind instead.
      {std::make_exception_ptr(QuotaExceeded()), "tavrel::(anonymous namespace)::QuotaExceeded()",
       "tavrel::(anonymous namespace)::QuotaExceeded: "},
      {std::make_exception_ptr(42), "int()", "int"},
  };
  for (const auto& c : cases) {
    // The fixture's events outlive one case, so they are emptied here, and a new capture sees only
    // this case's log. Without both, the exact counts below would include earlier cases.
    events_.clear();
    LogCapture log;
    std::vector<std::string> answered;
    run_async([&]() -> asio::awaitable<void> {
      auto tasks = co_await group();
      create_async_task(*tasks, fail_with(c.error),
                        [&answered](std::exception_ptr e) -> asio::awaitable<void> {
                          answered.push_back(exception_title(e));
                          co_return;
                        });
      // The answer is the last thing observed, so the wait is for it. The handle returned above is
      // dropped, and the task must run all the same.
      co_await wait_until([&] { return !answered.empty(); });
    });
    // Formatting the same exception again gives the exact string that both the log line and the
    // error_message property must contain.
    const std::string text = format_exception(c.error);
    EXPECT_THAT(text, StartsWith(c.text_start));
    EXPECT_THAT(log.messages(LogLevel::Critical), ElementsAre("Exception caught from async task: " + text));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].name, "async_task_error");
    EXPECT_EQ(events_[0].properties, (json::object{{"error_title", c.title}, {"error_message", text}}));
    EXPECT_THAT(answered, ElementsAre(c.title));
  }
}

TEST_F(AsyncTaskTest, WithoutOnErrorAFailureIsOnlyLoggedAndReported) {
  run_async([&]() -> asio::awaitable<void> {
    auto tasks = co_await group();
    auto task = create_async_task(*tasks,
                                  fail_with(std::make_exception_ptr(std::logic_error("bad step"))));
    co_await wait_until([&] { return task.done(); });
    // One more turn gives a late second report the chance to show up in the counts below.
    co_await next_turn();
  });
  EXPECT_THAT(log_.messages(LogLevel::Critical),
              ElementsAre("Exception caught from async task: std::logic_error: bad step"));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(log_.records().size(), 1u);
}

// The two failures are treated differently: the task's own error is logged as Critical and
// reported as an event, while the handler's error is logged once as Error and adds no event.
TEST_F(AsyncTaskTest, AFailingOnErrorIsLoggedOnce) {
  bool second_started = false;
  run_async([&]() -> asio::awaitable<void> {
    auto tasks = co_await group();
    create_async_task(*tasks, fail_with(std::make_exception_ptr(std::runtime_error("first"))),
                      [](std::exception_ptr) -> asio::awaitable<void> {
                        co_await next_turn();
                        throw std::runtime_error("display failed");
                      });
    co_await wait_until([&] { return !log_.messages(LogLevel::Error).empty(); });
    // The loop goes on serving other tasks.
    auto other = create_async_task(*tasks, [](bool& started) -> asio::awaitable<void> {
      started = true;
      co_return;
    }(second_started));
    co_await wait_until([&] { return other.done(); });
  });
  EXPECT_TRUE(second_started);
  EXPECT_EQ(log_.messages(LogLevel::Critical).size(), 1u);
  EXPECT_THAT(log_.messages(LogLevel::Error),
              ElementsAre(HasSubstr("std::runtime_error: display failed")));
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(AsyncTaskTest, ACancelledTaskTriggersNothing) {
  bool answered = false;
  run_async([&]() -> asio::awaitable<void> {
    auto tasks = co_await group();
    auto task = create_async_task(
        *tasks,
        []() -> asio::awaitable<void> {
          // An hour is far longer than the test, so only a cancellation can end this wait.
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await forever.async_wait(asio::use_awaitable);
        }(),
        [&answered](std::exception_ptr) -> asio::awaitable<void> {
          answered = true;
          co_return;
        });
    // Lets the task start and reach its timer, so that cancel() interrupts a wait in progress and
    // not a task that has yet to begin.
    co_await next_turn();
    co_await next_turn();
    EXPECT_FALSE(task.done());
    task.cancel();
    co_await wait_until([&] { return task.done(); });
    co_await next_turn();
  });
  EXPECT_FALSE(answered);
  EXPECT_THAT(log_.records(), IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
}

// Only a task that was cancelled may end silently: an operation_aborted
// that reaches a task nobody cancelled (a send whose sender gave up, a get on
// a destroyed queue) is a failure like any other.
TEST_F(AsyncTaskTest, AnAbortedOperationOfATaskNobodyCancelledIsReported) {
  bool answered = false;
  run_async([&]() -> asio::awaitable<void> {
    auto tasks = co_await group();
    // The error code is the one a cancelled timer wait ends with, so the code alone cannot decide
    // silence; what counts is that cancel() was not called on this task.
    auto task = create_async_task(
        *tasks,
        fail_with(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "WebSocket send"))),
        [&answered](std::exception_ptr) -> asio::awaitable<void> {
          answered = true;
          co_return;
        });
    co_await wait_until([&] { return answered; });
  });
  // Stops the test before the index below if nothing was logged.
  ASSERT_EQ(log_.messages(LogLevel::Critical).size(), 1u);
  EXPECT_THAT(log_.messages(LogLevel::Critical)[0], HasSubstr("WebSocket send"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "async_task_error");
}

TEST_F(AsyncTaskTest, TasksCancelledWithTheirGroupReportNothing) {
  run_async([&]() -> asio::awaitable<void> {
    auto tasks = co_await group();
    // One fails on its way out with an error of its own.
    auto failing_cleanup = []() -> asio::awaitable<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      // Replaces the abort with an ordinary error, which shows that silence follows from the
      // cancellation and not from the type of the exception.
      try {
        co_await forever.async_wait(asio::use_awaitable);
      } catch (...) {
        throw std::runtime_error("cleanup after cancel failed");
      }
    };
    auto plain = []() -> asio::awaitable<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
    create_async_task(*tasks, failing_cleanup());
    create_async_task(*tasks, plain());
    co_await next_turn();
    co_await next_turn();
    // Five seconds against timers of an hour: the tasks can only have ended in time because
    // close() cancelled them.
    EXPECT_TRUE(co_await tasks->close(std::chrono::seconds(5)));
  });
  EXPECT_THAT(log_.messages(LogLevel::Critical), IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
}

TEST(ErrorFormatTest, NamesTheKindTheNestedCausesAndTheTrace) {
  std::exception_ptr nested;
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      // Has to run inside the handler, where it attaches the exception being handled. The thrown
      // object is a type derived from std::runtime_error, yet the kind expected below is the plain
      // base name.
      std::throw_with_nested(std::runtime_error("Could not read the file"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(format_exception(nested),
            "std::runtime_error: Could not read the file\nCaused by: std::out_of_range: index 7");
  EXPECT_EQ(exception_kind(nested), "std::runtime_error");

  std::exception_ptr traced;
  try {
    throw_with_trace(std::invalid_argument("bad id"));
  } catch (...) {
    traced = std::current_exception();
  }
  const std::string text = format_exception(traced);
  // Only the start is compared, since the frames themselves depend on the build. The title leaves
  // the trace out.
  EXPECT_THAT(text, StartsWith("std::invalid_argument: bad id\nStack trace (most recent call first):\n 0# "));
  EXPECT_EQ(exception_title(traced), "bad id");
}

}  // namespace
}  // namespace tavrel
