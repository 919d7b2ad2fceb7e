#pragma once
// Time limits around awaitable operations. When the time runs out the
// operation is cancelled and waited for; a failure of the operation ends the
// wait at once; a cancellation of the caller is passed on as a cancellation
// (operation_aborted), never mistaken for a time-out. (awaitable_operators'
// || is not used: it keeps waiting for the timer after the operation failed.)
//
//   std::optional<json::value> reply = co_await within(20s, queue.get("readFile"));
//   if (!reply) { /* timed out */ }
//   co_await with_timeout(ws.send(text), 5s, "Sending timed out");  // throws TimeoutError

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel {

class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Outside the template: g++ 12 cannot resolve this_coro::cancellation_state
// in a dependent context.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

// Races `operation` against `limit`; the operation's outcome (value or
// failure) if it ended, empty on a time-out.
template <class T>
boost::asio::awaitable<std::optional<T>> race(std::chrono::steady_clock::duration limit,
                                              boost::asio::awaitable<std::optional<T>> operation) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The group is a named local: g++ 12 mishandles temporaries that live
  // across a co_await in one full expression.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred));
  auto [order, failure, result, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0 || (!failure && result)) {
    // Ended first, or finished in the same turn as the timer: its outcome counts.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(result);
  }
  co_await throw_if_cancelled();
  co_return std::nullopt;
}

inline boost::asio::awaitable<std::optional<bool>> as_flag(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace detail

// The operation's result, or empty when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> operation) {
  return detail::race<T>(limit, detail::as_optional(std::move(operation)));
}

// True when the operation ended, false when `limit` passed first.
inline boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                           boost::asio::awaitable<void> operation) {
  auto outcome = co_await detail::race<bool>(limit, detail::as_flag(std::move(operation)));
  co_return outcome.has_value();
}

// The operation's result; throws TimeoutError(message) when `limit` passed first.
template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> operation,
                                       std::chrono::steady_clock::duration limit, std::string message) {
  if constexpr (std::is_void_v<T>) {
    if (!co_await within(limit, std::move(operation))) throw TimeoutError(message);
  } else {
    auto result = co_await within(limit, std::move(operation));
    if (!result) throw TimeoutError(message);
    co_return std::move(*result);
  }
}

}  // namespace tavrel
