/*
 * Builds a wake-up on a timer that does not expire: set() records itself and cancels the timer,
 * and wait() checks that record to tell a set from a cancellation.
 */
#include "libs/util/async/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel {

namespace asio = boost::asio;

Event::Event(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void Event::set() {
  set_ = true;
  ++generation_;
  timer_.cancel();
}

asio::awaitable<void> Event::wait() {
  // With started at 4, a set and a reset make the count 5, and the wait ends although set_ is
  // false.
  const std::uint64_t started = generation_;
  while (!set_ && generation_ == started) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (set_ || generation_ != started) break;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted, "Event wait");
    }
  }
}

}  // namespace tavrel
