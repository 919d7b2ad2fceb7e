#pragma once
// Runs a coroutine body inside an io_context with a maximum wait, so that a
// body that hangs fails its test instead of freezing the run.
//
//   run_async([&]() -> boost::asio::awaitable<void> { ...co_await...; });
//
// The loop stops when the body ends (work it left behind is dropped); an
// exception from the body is rethrown to the test.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tavrel::testing {

inline constexpr std::chrono::milliseconds kDefaultAsyncLimit{10000};

template <class Body>
void run_async(boost::asio::io_context& ioc, Body&& body,
               std::chrono::milliseconds limit = kDefaultAsyncLimit) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::forward<Body>(body)(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    ioc.stop();
  });
  ioc.restart();
  ioc.run_for(limit);
  if (!finished) {
    ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " ms";
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

template <class Body>
void run_async(Body&& body, std::chrono::milliseconds limit = kDefaultAsyncLimit) {
  boost::asio::io_context ioc;
  run_async(ioc, std::forward<Body>(body), limit);
}

// The result of one awaitable, under the same limit; one that does not finish
// fails the test and throws, as it has no result to give.
template <class T>
T run_async_value(boost::asio::awaitable<T> awaitable, std::chrono::milliseconds limit = kDefaultAsyncLimit) {
  std::optional<T> result;
  run_async([&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); }, limit);
  if (!result) throw std::runtime_error("the coroutine gave no result");
  return std::move(*result);
}

}  // namespace tavrel::testing

#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::testing {

// Lets other tasks run until `done()` holds; run_async's limit bounds it.
inline boost::asio::awaitable<void> wait_until(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Lets every handler that is ready run once.
inline boost::asio::awaitable<void> next_turn() {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace tavrel::testing
