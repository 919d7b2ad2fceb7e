/*
 * Drives a queue of JSON values, filed by key, from coroutines that run_async() carries to their
 * end. Values enter through post(), which keeps what nobody waits for, or offer(), which reports
 * what became of the value. They leave through get(), or through join() followed by take() where
 * the place in line must exist before the wait starts. Most cases spawn a get, let turns of the
 * loop pass so that it is suspended in line, then act on the queue and wait for the completion
 * handler to record the outcome.
 */
#include "libs/util/async/subscription_queue.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/util/async/timeout.h"
#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using testing::next_turn;
using testing::run_async;
using testing::wait_until;
using ::testing::ElementsAre;

// Starts a get as a task of its own; its result lands in `out`.
void spawn_get(const asio::any_io_executor& ex, AsyncSubscriptionQueue& q, std::string key,
               std::vector<json::value>& out) {
  // The handler writes through a reference, so `out` must outlive the task. A get that ends with
  // an exception adds nothing, which leaves an empty vector meaning "not served".
  asio::co_spawn(ex, q.get(key), [&out](std::exception_ptr e, json::value v) {
    if (!e) out.push_back(std::move(v));
  });
}

// A get bounded by a time-out, as callers wrap it.
asio::awaitable<std::optional<json::value>> get_within(AsyncSubscriptionQueue& q, std::string key,
                                                        std::chrono::milliseconds limit) {
  // The limit counts from here, before the get has started.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The side that succeeds first wins and the other is cancelled and waited for. A get that fails
  // does not win: the timer then runs to its end and the caller sees nullopt, not the error.
  auto result = co_await (q.get(key) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

TEST(AsyncSubscriptionQueueTest, PostsMadeBeforeAnyGetAreKeptInOrder) {
  run_async([]() -> asio::awaitable<void> {
    AsyncSubscriptionQueue q;
    q.post("1", "a");
    // A JSON null is a value like the others: it counts in pending() and takes its own turn, so a
    // null from get() does not mean "nothing there".
    q.post("1", nullptr);
    q.post("1", json::object{{"b", json::array{1, 2}}});
    EXPECT_EQ(q.pending("1"), 3u);
    {
      auto got = co_await q.get("1");
      EXPECT_EQ(got, json::value("a"));
    }
    {
      auto got = co_await q.get("1");
      EXPECT_EQ(got, json::value(nullptr));
    }
    {
      auto got = co_await q.get("1");
      EXPECT_EQ(got, json::parse(R"({"b": [1, 2]})"));
    }
    EXPECT_EQ(q.pending("1"), 0u);
  });
}

TEST(AsyncSubscriptionQueueTest, WaitingGetsAreServedInTheOrderTheyBegan) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    std::vector<json::value> first, second, third;
    spawn_get(ex, q, "k", first);
    spawn_get(ex, q, "k", second);
    spawn_get(ex, q, "k", third);
    // The spawned gets need turns of the loop to reach their wait. Posting sooner would test kept
    // values rather than the order of the line.
    co_await next_turn();
    co_await next_turn();
    // Two values for three gets: 1 goes to `first`, 2 to `second`, and `third` must still be
    // waiting when the next value comes.
    q.post("k", 1);
    q.post("k", 2);
    co_await wait_until([&] { return !first.empty() && !second.empty(); });
    EXPECT_THAT(first, ElementsAre(json::value(1)));
    EXPECT_THAT(second, ElementsAre(json::value(2)));
    EXPECT_TRUE(third.empty());
    q.post("k", 3);
    co_await wait_until([&] { return !third.empty(); });
    EXPECT_THAT(third, ElementsAre(json::value(3)));
  });
}

TEST(AsyncSubscriptionQueueTest, KeysAndQueueObjectsAreIsolated) {
  run_async([]() -> asio::awaitable<void> {
    AsyncSubscriptionQueue one, two;
    one.post("1", "for one");
    two.post("2", "other key");
    {
      // Key "1" has a value in the other queue only. The limit turns what would be an endless wait
      // into nullopt.
      auto got = co_await get_within(two, "1", std::chrono::milliseconds(20));
      EXPECT_EQ(got, std::nullopt);
    }
    {
      auto got = co_await get_within(one, "2", std::chrono::milliseconds(20));
      EXPECT_EQ(got, std::nullopt);
    }
    {
      // The failed lookups above must not have used up the values stored under the right queue and
      // key.
      auto got = co_await one.get("1");
      EXPECT_EQ(got, json::value("for one"));
    }
    {
      auto got = co_await two.get("2");
      EXPECT_EQ(got, json::value("other key"));
    }
  });
}

TEST(AsyncSubscriptionQueueTest, AGetAbandonedByATimeOutTakesNoValue) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    {
      auto got = co_await get_within(q, "reply", std::chrono::milliseconds(10));
      EXPECT_EQ(got, std::nullopt);
    }
    std::vector<json::value> later;
    spawn_get(ex, q, "reply", later);
    co_await next_turn();
    co_await next_turn();
    // If the timed-out get were still in line ahead of `later`, it would swallow this value and
    // the wait below would not end.
    q.post("reply", "late answer");
    co_await wait_until([&] { return !later.empty(); });
    EXPECT_THAT(later, ElementsAre(json::value("late answer")));
  });
}

TEST(AsyncSubscriptionQueueTest, AValueReachingAGetCancelledInTheSameTurnGoesToTheNext) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    asio::cancellation_signal cancel_first;
    std::vector<json::value> first;
    bool first_aborted = false;
    asio::co_spawn(ex, q.get("k"),
                   asio::bind_cancellation_slot(cancel_first.slot(),
                                                [&](std::exception_ptr e, json::value v) {
                                                  // On failure `v` is just a default value, so the
                                                  // exception has to be tested first.
                                                  if (e) first_aborted = true;
                                                  else first.push_back(std::move(v));
                                                }));
    std::vector<json::value> second;
    spawn_get(ex, q, "k", second);
    co_await next_turn();
    co_await next_turn();

    // No co_await stands between the post and the cancellation. The value is thus already meant
    // for the first get, whose coroutine has not yet resumed, when that get is aborted; it has to
    // pass to `second` instead of vanishing.
    q.post("k", "only value");
    // A coroutine started with co_spawn reacts to terminal cancellation alone unless it changes
    // its filter, so a milder type would leave the get waiting.
    cancel_first.emit(asio::cancellation_type::terminal);
    co_await wait_until([&] { return first_aborted && !second.empty(); });
    EXPECT_TRUE(first.empty());
    EXPECT_THAT(second, ElementsAre(json::value("only value")));

    // With nobody else waiting, the value stays for the next get.
    asio::cancellation_signal cancel_third;
    bool third_aborted = false;
    asio::co_spawn(ex, q.get("k"),
                   asio::bind_cancellation_slot(cancel_third.slot(),
                                                [&](std::exception_ptr e, json::value) {
                                                  third_aborted = e != nullptr;
                                                }));
    co_await next_turn();
    co_await next_turn();
    q.post("k", "kept");
    cancel_third.emit(asio::cancellation_type::terminal);
    co_await wait_until([&] { return third_aborted; });
    // The value went back to the kept ones: it was posted once, so exactly one is pending.
    EXPECT_EQ(q.pending("k"), 1u);
    {
      auto got = co_await q.get("k");
      EXPECT_EQ(got, json::value("kept"));
    }
  });
}

TEST(AsyncSubscriptionQueueTest, DestroyingTheQueueEndsItsWaitingGets) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool aborted = false;
    {
      // The inner scope destroys the queue while the get is suspended in it.
      AsyncSubscriptionQueue q;
      asio::co_spawn(ex, q.get("k"), [&](std::exception_ptr e, json::value) { aborted = e != nullptr; });
      co_await next_turn();
      co_await next_turn();
    }
    // This wait stands outside the scope, so the get may finish when `q` no longer exists; its way
    // out must not depend on the queue.
    co_await wait_until([&] { return aborted; });
  });
}

TEST(AsyncSubscriptionQueueTest, LateValuesOfGetsThatGaveUpAreDroppedNotHandedToLaterGets) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    // Two requests time out; their answers come late, after a new request began.
    for (int i = 0; i < 2; ++i) {
      auto got = co_await within(std::chrono::milliseconds(5), q.get("readFile"));
      EXPECT_EQ(got, std::nullopt);
      // Each round leaves one credit, so two values posted under this key later will be discarded.
      q.drop_late("readFile");
    }
    std::vector<json::value> third;
    spawn_get(ex, q, "readFile", third);
    co_await next_turn();
    co_await next_turn();
    // The two credits are used up by "late 1" and "late 2" although a get is already in line; the
    // third post is the first to reach it.
    q.post("readFile", "late 1");
    q.post("readFile", "late 2");
    q.post("readFile", "answer 3");
    co_await wait_until([&] { return !third.empty(); });
    EXPECT_THAT(third, ElementsAre(json::value("answer 3")));

    // Values already kept are the oldest, so they are the late ones; other
    // keys are untouched.
    q.post("k", "stale");
    q.post("other", "kept");
    // The first call removes the kept "stale". The second finds nothing to remove and stays as a
    // credit, which "stale too" uses up below, so that "fresh" is the value kept.
    q.drop_late("k");
    q.drop_late("k");
    EXPECT_EQ(q.pending("k"), 0u);
    q.post("k", "stale too");
    q.post("k", "fresh");
    {
      auto got = co_await q.get("k");
      EXPECT_EQ(got, json::value("fresh"));
    }
    EXPECT_EQ(q.pending("other"), 1u);
  });
}

// A credit for a late value lapses after its grace period, or, when so
// armed, as soon as the next get joins the line: a value that never comes
// must not cost every later get its own.
TEST(AsyncSubscriptionQueueTest, CreditsForLateValuesLapse) {
  using std::chrono::milliseconds;
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    // Lapses by time alone: 20 ms of grace against the 40 ms pause below.
    q.drop_late("timed", milliseconds(20));
    // The last argument arms the credit to lapse at the next join, long before its hour is over.
    q.drop_late("next join", std::chrono::hours(1), true);
    // Two credits under one key, of which the join cancels just the armed one. One late value is
    // therefore still dropped.
    q.drop_late("both", std::chrono::hours(1));
    q.drop_late("both", std::chrono::hours(1), true);
    EXPECT_EQ(q.late("timed"), 1u);
    asio::steady_timer pause(ex, milliseconds(40));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(q.late("timed"), 0u);

    // Only "both" still drops a value: its lasting credit.
    for (const std::string key : {"timed", "next join", "both"}) {
      SCOPED_TRACE(key);
      // Joining is what ends the armed credits, so it has to come before the offers.
      auto place = q.join(key, ex);
      if (key == "both") {
        // The remaining credit takes precedence over the get in line: the value is dropped and the
        // place stays open for "fresh".
        EXPECT_EQ(q.offer(key, "late"), AsyncSubscriptionQueue::Offer::late);
      }
      EXPECT_EQ(q.offer(key, "fresh"), AsyncSubscriptionQueue::Offer::taken);
      auto got = co_await q.take(std::move(place));
      EXPECT_EQ(got, json::value("fresh"));
    }
    EXPECT_EQ(q.dropped_late("both"), 1u);
  });
}

// offer() hands a value only to a get in line: one nobody waits for is
// dropped rather than kept for whoever asks next. A place taken with join()
// is in line at once, before its take() begins.
TEST(AsyncSubscriptionQueueTest, OfferedValuesReachOnlyGetsInLine) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    EXPECT_EQ(q.offer("k", "unasked"), AsyncSubscriptionQueue::Offer::unwanted);
    EXPECT_EQ(q.pending("k"), 0u);
    auto first = q.join("k", ex);
    auto second = q.join("k", ex);
    EXPECT_EQ(q.waiting("k"), 2u);
    // Values are tied to places in joining order: 1 to `first`, 2 to `second`. Both places are
    // then served though neither has been taken, so the third offer finds no one.
    EXPECT_EQ(q.offer("k", 1), AsyncSubscriptionQueue::Offer::taken);
    EXPECT_EQ(q.offer("k", 2), AsyncSubscriptionQueue::Offer::taken);
    EXPECT_EQ(q.offer("k", 3), AsyncSubscriptionQueue::Offer::unwanted);
    {
      // Taking the second place first shows that the value follows the place and not the order of
      // the take() calls.
      auto got = co_await q.take(std::move(second));
      EXPECT_EQ(got, json::value(2));
    }
    {
      auto got = co_await q.take(std::move(first));
      EXPECT_EQ(got, json::value(1));
    }
    {
      // A place given up leaves the line.
      auto abandoned = q.join("k", ex);
    }
    // Two places were used by take() and the third was given up by its destructor, so none may be
    // left to catch the next offer.
    EXPECT_EQ(q.waiting("k"), 0u);
    EXPECT_EQ(q.offer("k", 4), AsyncSubscriptionQueue::Offer::unwanted);
  });
}

TEST(AsyncSubscriptionQueueTest, FailingTheWaitersEndsEveryWaitingGetWithTheError) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSubscriptionQueue q;
    std::vector<std::string> failures;
    // Two gets share a key and one has another, to show that the failure reaches across keys.
    for (const char* key : {"readFile", "readFile", "getSessionId"}) {
      asio::co_spawn(ex, q.get(key), [&failures](std::exception_ptr e, json::value) {
        try {
          if (e) std::rethrow_exception(e);
          failures.push_back("no failure");
        } catch (const std::runtime_error& error) {
          failures.push_back(error.what());
        }
      });
    }
    co_await next_turn();
    co_await next_turn();
    EXPECT_EQ(q.waiting("readFile"), 2u);
    q.fail_waiters(std::make_exception_ptr(std::runtime_error("IDE connection closed")));
    co_await wait_until([&] { return failures.size() == 3; });
    EXPECT_THAT(failures, ElementsAre("IDE connection closed", "IDE connection closed", "IDE connection closed"));
    EXPECT_EQ(q.waiting("readFile"), 0u);

    // Gets that begin afterwards wait as usual.
    std::vector<json::value> later;
    spawn_get(ex, q, "readFile", later);
    // One turn is enough here: had the get not begun yet, post() would keep the value for it.
    co_await next_turn();
    q.post("readFile", "contents");
    co_await wait_until([&] { return !later.empty(); });
    EXPECT_THAT(later, ElementsAre(json::value("contents")));
  });
}

// The loop is torn down while a get waits: its frame is destroyed without
// being resumed. The queue must forget the waiter, not hand it the next value.
TEST(AsyncSubscriptionQueueTest, AWaiterDestroyedWithoutBeingResumedLeavesTheQueue) {
  // Declared outside the block so that the queue outlives the loop and can be asked about the
  // waiter afterwards.
  AsyncSubscriptionQueue q;
  {
    asio::io_context io;
    asio::co_spawn(io, q.get("k"), [](std::exception_ptr, json::value) {});
    // Long enough for the get to start and suspend; it returns at the limit with the coroutine
    // still waiting.
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(q.waiting("k"), 1u);
  }
  EXPECT_EQ(q.waiting("k"), 0u);
  // A waiter left behind would be given this value, and pending() would be 0.
  q.post("k", "for the next get");
  EXPECT_EQ(q.pending("k"), 1u);
  run_async([&]() -> asio::awaitable<void> {
    auto got = co_await q.get("k");
    EXPECT_EQ(got, json::value("for the next get"));
  });
}

}  // namespace
}  // namespace tavrel
