#include "libs/util/async/subscription_queue.h"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "libs/util/async/event.h"

namespace tavrel {

namespace asio = boost::asio;

namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace

// Lives in the frame of a waiting get. Linked into its channel while it
// waits; it unlinks itself if the frame is destroyed before being resumed.
struct AsyncSubscriptionQueue::Waiter {
  Waiter(const asio::any_io_executor& ex, Channel& ch) : wake(ex), channel(&ch) {
    position = channel->waiters.insert(channel->waiters.end(), this);
  }
  ~Waiter() { unlink(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void unlink() {
    if (channel != nullptr) channel->waiters.erase(position);
    channel = nullptr;
  }

  Event wake;
  std::optional<boost::json::value> value;
  std::exception_ptr failure;
  Channel* channel;  // null once unlinked: served, failed, or the queue is gone
  std::list<Waiter*>::iterator position;
};

AsyncSubscriptionQueue::~AsyncSubscriptionQueue() { fail_waiters(aborted()); }

void AsyncSubscriptionQueue::hand_on(Channel& channel, boost::json::value value) {
  if (channel.waiters.empty()) {
    channel.values.push_back(std::move(value));
    return;
  }
  Waiter* first = channel.waiters.front();
  first->unlink();
  first->value = std::move(value);
  first->wake.set();
}

void AsyncSubscriptionQueue::post(const std::string& key, boost::json::value data) {
  Channel& channel = channels_[key];
  if (channel.to_drop > 0) {
    --channel.to_drop;
    return;
  }
  hand_on(channel, std::move(data));
}

asio::awaitable<boost::json::value> AsyncSubscriptionQueue::get(std::string key) {
  Channel& channel = channels_[key];
  if (!channel.values.empty()) {
    boost::json::value value = std::move(channel.values.front());
    channel.values.pop_front();
    co_return value;
  }

  const std::weak_ptr<char> queue_alive = alive_;
  Waiter waiter(co_await asio::this_coro::executor, channel);
  try {
    co_await waiter.wake.wait();
  } catch (...) {
    // Cancelled before anything reached it: the destructor unlinks it.
    if (!waiter.value) throw;
  }
  if (waiter.failure) std::rethrow_exception(waiter.failure);

  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    // A value reached us in the same turn the get was abandoned: it belongs
    // to the next get, at the head of the line it was taken from.
    if (!queue_alive.expired()) {
      if (channel.waiters.empty()) {
        channel.values.push_front(std::move(*waiter.value));
      } else {
        hand_on(channel, std::move(*waiter.value));
      }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*waiter.value);
}

void AsyncSubscriptionQueue::drop_late(const std::string& key, std::size_t count) {
  Channel& channel = channels_[key];
  while (count > 0 && !channel.values.empty()) {
    channel.values.pop_front();
    --count;
  }
  channel.to_drop += count;
}

void AsyncSubscriptionQueue::fail_waiters(std::exception_ptr error) {
  for (auto& [key, channel] : channels_) {
    while (!channel.waiters.empty()) {
      Waiter* waiter = channel.waiters.front();
      waiter->unlink();
      waiter->failure = error;
      waiter->wake.set();
    }
  }
}

std::size_t AsyncSubscriptionQueue::pending(const std::string& key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? 0 : it->second.values.size();
}

std::size_t AsyncSubscriptionQueue::waiting(const std::string& key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? 0 : it->second.waiters.size();
}

}  // namespace tavrel
