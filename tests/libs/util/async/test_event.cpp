/*
 * Checks how an Event releases coroutines that wait on it: set() wakes those already waiting and
 * lets later waits pass until reset(). Waits are spawned on the test's own loop and write their
 * end into an Outcome, which the test polls between turns. Cancellation is tested both alone and
 * in the same turn as a set.
 */
#include "libs/util/async/event.h"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
using testing::next_turn;
using testing::run_async;
using testing::wait_until;

enum class Outcome { Waiting, Woken, Aborted };

// The completion handler keeps a reference to `out`, so the variable must outlive the wait. With
// no signal given, the wait cannot be cancelled from the test.
void spawn_wait(const asio::any_io_executor& ex, Event& event, Outcome& out,
                asio::cancellation_signal* cancel = nullptr) {
  auto done = [&out](std::exception_ptr e) { out = e ? Outcome::Aborted : Outcome::Woken; };
  if (cancel) {
    asio::co_spawn(ex, event.wait(), asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    asio::co_spawn(ex, event.wait(), done);
  }
}

TEST(EventTest, SetWakesEveryWaitAndLaterWaitsPassUntilReset) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Event event(ex);
    Outcome a = Outcome::Waiting, b = Outcome::Waiting;
    spawn_wait(ex, event, a);
    spawn_wait(ex, event, b);
    // Gives both waits time to start and suspend, so that Waiting really means blocked.
    co_await next_turn();
    co_await next_turn();
    EXPECT_EQ(a, Outcome::Waiting);
    event.set();
    co_await wait_until([&] { return a != Outcome::Waiting && b != Outcome::Waiting; });
    EXPECT_EQ(a, Outcome::Woken);
    EXPECT_EQ(b, Outcome::Woken);

    co_await event.wait();  // already set: returns at once
    event.reset();
    EXPECT_FALSE(event.is_set());
    Outcome c = Outcome::Waiting;
    spawn_wait(ex, event, c);
    co_await next_turn();
    co_await next_turn();
    EXPECT_EQ(c, Outcome::Waiting);
    // Set and reset in one turn still wakes the wait in progress.
    event.set();
    event.reset();
    co_await wait_until([&] { return c != Outcome::Waiting; });
    EXPECT_EQ(c, Outcome::Woken);
  });
}

TEST(EventTest, ACancelledWaitAbortsAndASetInTheSameTurnWins) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Event event(ex);
    asio::cancellation_signal cancel_a, cancel_b;
    Outcome a = Outcome::Waiting, b = Outcome::Waiting;
    spawn_wait(ex, event, a, &cancel_a);
    co_await next_turn();
    co_await next_turn();
    cancel_a.emit(asio::cancellation_type::terminal);
    co_await wait_until([&] { return a != Outcome::Waiting; });
    EXPECT_EQ(a, Outcome::Aborted);
    EXPECT_FALSE(event.is_set());

    spawn_wait(ex, event, b, &cancel_b);
    co_await next_turn();
    co_await next_turn();
    event.set();
    // Emitted before the woken wait has had a turn to finish; the set came first, so the result
    // must be Woken.
    cancel_b.emit(asio::cancellation_type::terminal);
    co_await wait_until([&] { return b != Outcome::Waiting; });
    EXPECT_EQ(b, Outcome::Woken);
  });
}

}  // namespace
}  // namespace tavrel
