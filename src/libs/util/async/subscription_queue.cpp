#include "libs/util/async/subscription_queue.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel {

namespace asio = boost::asio;

// Lives in the frame of a waiting get; the timer never expires and serves only
// as the wake-up the post (or a cancellation) completes.
struct AsyncSubscriptionQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<boost::json::value> value;
  bool queue_gone = false;
};

AsyncSubscriptionQueue::~AsyncSubscriptionQueue() {
  for (auto& [key, channel] : channels_) {
    for (Waiter* waiter : channel.waiters) {
      waiter->queue_gone = true;
      waiter->wake.cancel();
    }
  }
}

void AsyncSubscriptionQueue::post(const std::string& key, boost::json::value data) {
  Channel& channel = channels_[key];
  if (channel.waiters.empty()) {
    channel.values.push_back(std::move(data));
    return;
  }
  Waiter* first = channel.waiters.front();
  channel.waiters.pop_front();
  first->value = std::move(data);
  first->wake.cancel();
}

asio::awaitable<boost::json::value> AsyncSubscriptionQueue::get(std::string key) {
  Channel& channel = channels_[key];
  if (!channel.values.empty()) {
    boost::json::value value = std::move(channel.values.front());
    channel.values.pop_front();
    co_return value;
  }

  Waiter waiter(co_await asio::this_coro::executor);
  auto position = channel.waiters.insert(channel.waiters.end(), &waiter);
  try {
    co_await waiter.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    // Refused before it began: the coroutine was already cancelled.
    if (!waiter.queue_gone && !waiter.value) channel.waiters.erase(position);
    throw;
  }

  if (waiter.queue_gone) throw boost::system::system_error(asio::error::operation_aborted);
  if (!waiter.value) {
    channel.waiters.erase(position);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    // A value reached us in the same turn the get was abandoned: it belongs to
    // the next get, at the head of the line it was taken from.
    if (channel.waiters.empty()) {
      channel.values.push_front(std::move(*waiter.value));
    } else {
      Waiter* next = channel.waiters.front();
      channel.waiters.pop_front();
      next->value = std::move(*waiter.value);
      next->wake.cancel();
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*waiter.value);
}

std::size_t AsyncSubscriptionQueue::pending(const std::string& key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? 0 : it->second.values.size();
}

}  // namespace tavrel
