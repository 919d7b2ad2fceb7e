/*
 * Tests two ways to bound a coroutine by time: within(), which gives an empty result on a
 * time-out, and with_timeout(), which throws TimeoutError with the caller's text. Small helpers
 * answer or fail after a delay, and elapsed time shows whether a wait ended when it should. The
 * last case cancels the caller from outside and checks that this is not taken for a time-out.
 */
#include "libs/util/async/timeout.h"

#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "libs/util/async/event.h"
#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::next_turn;
using testing::run_async;
using testing::wait_until;

asio::awaitable<std::string> answer_after(std::chrono::milliseconds delay, std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return text;
}

asio::awaitable<std::string> fail_after(std::chrono::milliseconds delay) {
  // Used for its delay only; the text is discarded.
  co_await answer_after(delay, "");
  throw std::runtime_error("model failed");
}

TEST(TimeoutTest, GivesTheResultOrNothingAndCancelsWhatTimedOut) {
  run_async([]() -> asio::awaitable<void> {
    auto quick = co_await within(5s, answer_after(1ms, "quick"));
    EXPECT_EQ(quick, std::optional<std::string>("quick"));

    const auto ex = co_await asio::this_coro::executor;
    Event never(ex);
    bool aborted = false;
    // The references are parameters because a lambda's captures live in the lambda object and not
    // in the coroutine frame.
    auto waits_forever = [](Event& e, bool& aborted) -> asio::awaitable<void> {
      try {
        co_await e.wait();
      } catch (const boost::system::system_error&) {
        aborted = true;
        throw;
      }
    };
    const auto start = std::chrono::steady_clock::now();
    // The event is never set, so the limit alone can end this. With no value to return, the result
    // is just tested as true or false.
    EXPECT_FALSE(co_await within(20ms, waits_forever(never, aborted)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(aborted);  // the operation was cancelled and waited for

    try {
      co_await with_timeout(answer_after(5s, "slow"), 10ms, "readFile timed out");
      ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
      EXPECT_STREQ(e.what(), "readFile timed out");
    }
  });
}

TEST(TimeoutTest, AFailureEndsTheWaitAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The failure comes after 1 ms and must pass through as it is. Asio's own || operator would
    // instead go on waiting for the timer.
    EXPECT_THROW(co_await within(5s, fail_after(1ms)), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
}

TEST(TimeoutTest, CancellingTheCallerIsACancellationNotATimeOut) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool ended = false;
    asio::co_spawn(ex,
                   []() -> asio::awaitable<void> {
                     // Both times are 5 s, so the cancellation below comes long before either
                     // could end the wait.
                     co_await with_timeout(answer_after(5s, "slow"), 5s, "timed out");
                   }(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     outcome = e;
                     ended = true;
                   }));
    co_await next_turn();
    co_await next_turn();
    cancel.emit(asio::cancellation_type::terminal);
    co_await wait_until([&] { return ended; });
    EXPECT_TRUE(outcome);
    // Rethrowing a null exception_ptr is undefined, and the expectation above does not stop the
    // test.
    if (!outcome) co_return;
    try {
      std::rethrow_exception(outcome);
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "reported as a time-out";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  });
}

}  // namespace
}  // namespace tavrel
