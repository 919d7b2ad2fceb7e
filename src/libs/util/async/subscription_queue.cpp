/*
 * Passes JSON values between coroutines through one channel per key. A value goes straight to the
 * earliest Waiter in the channel's line, or post() keeps it if the line is empty, so a channel
 * does not hold kept values and waiters at the same time. Serving a Waiter means unlinking it,
 * filling in its value or failure and setting its event; take() then reads the result from the
 * Waiter. Credits left by drop_late() are checked before a new value reaches the line.
 */
#include "libs/util/async/subscription_queue.h"

#include <algorithm>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "libs/util/async/event.h"

namespace tavrel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace

// A place in a channel's line. Linked into its channel while it waits; it
// unlinks itself if it is destroyed before being served.
struct AsyncSubscriptionQueue::Waiter {
  Waiter(const asio::any_io_executor& ex, Channel& ch, std::weak_ptr<char> queue_alive)
      : wake(ex), channel(&ch), home(&ch), queue_alive(std::move(queue_alive)) {
    // The iterator stays valid while other waiters come and go, and the Channel stays put because
    // unordered_map does not move its elements when it grows and no code here erases one.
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
  Channel* home;     // the channel it joined; valid while the queue lives
  std::weak_ptr<char> queue_alive;
  std::list<Waiter*>::iterator position;
};

AsyncSubscriptionQueue::Place::Place(std::unique_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
AsyncSubscriptionQueue::Place::Place(Place&&) noexcept = default;
AsyncSubscriptionQueue::Place& AsyncSubscriptionQueue::Place::operator=(Place&&) noexcept = default;
AsyncSubscriptionQueue::Place::~Place() = default;

// Unlinking the waiters first lets a Place outlive the queue: its Waiter then has a null channel
// and does not touch the destroyed list.
AsyncSubscriptionQueue::~AsyncSubscriptionQueue() { fail_waiters(aborted()); }

void AsyncSubscriptionQueue::hand_on(Channel& channel, boost::json::value value) {
  if (channel.waiters.empty()) {
    channel.values.push_back(std::move(value));
    return;
  }
  Waiter* first = channel.waiters.front();
  // Unlinking now, not when the coroutine resumes, makes a second post in the same turn go to the
  // next waiter.
  first->unlink();
  first->value = std::move(value);
  first->wake.set();
}

bool AsyncSubscriptionQueue::drop_if_late(Channel& channel) {
  const auto now = Clock::now();
  // Credits can have different grace periods, so a later one may lapse first; hence the whole
  // queue is swept. With two live credits and three posts, the first two values are dropped and
  // the third is handed on.
  std::erase_if(channel.credits, [&](const Credit& credit) { return credit.expires <= now; });
  if (channel.credits.empty()) return false;
  channel.credits.pop_front();
  ++channel.dropped;
  return true;
}

void AsyncSubscriptionQueue::post(const std::string& key, boost::json::value data) {
  Channel& channel = channels_[key];
  if (drop_if_late(channel)) return;
  hand_on(channel, std::move(data));
}

AsyncSubscriptionQueue::Offer AsyncSubscriptionQueue::offer(const std::string& key, boost::json::value data) {
  Channel& channel = channels_[key];
  // A live credit takes the value even when a get is waiting; that get stays in line for the next
  // one.
  if (drop_if_late(channel)) return Offer::late;
  if (channel.waiters.empty()) return Offer::unwanted;
  hand_on(channel, std::move(data));
  return Offer::taken;
}

AsyncSubscriptionQueue::Place AsyncSubscriptionQueue::join(const std::string& key, const asio::any_io_executor& ex) {
  Channel& channel = channels_[key];
  // The get whose answer such a credit waits for was the last before this
  // one; whatever comes from now on may be this one's.
  std::erase_if(channel.credits, [](const Credit& credit) { return credit.until_next_join; });
  auto waiter = std::make_unique<Waiter>(ex, channel, alive_);
  if (!channel.values.empty()) {
    waiter->unlink();
    waiter->value = std::move(channel.values.front());
    channel.values.pop_front();
    waiter->wake.set();
  }
  return Place(std::move(waiter));
}

asio::awaitable<boost::json::value> AsyncSubscriptionQueue::get(std::string key) {
  Channel& channel = channels_[key];
  if (!channel.values.empty()) {
    boost::json::value value = std::move(channel.values.front());
    channel.values.pop_front();
    co_return value;
  }
  co_return co_await take(join(key, co_await asio::this_coro::executor));
}

asio::awaitable<boost::json::value> AsyncSubscriptionQueue::take(Place place) {
  // The place lives in this coroutine's frame, so destroying the frame unlinks the waiter. A
  // moved-from Place has no waiter and must not be passed.
  Waiter& waiter = *place.waiter_;
  try {
    co_await waiter.wake.wait();
  } catch (...) {
    // Cancelled before anything reached it: the place's end unlinks it.
    if (!waiter.value) throw;
  }
  if (waiter.failure) std::rethrow_exception(waiter.failure);

  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    // A value reached us in the same turn the get was abandoned: it belongs
    // to the next get, at the head of the line it was taken from.
    if (!waiter.queue_alive.expired()) {
      Channel& channel = *waiter.home;
      if (channel.waiters.empty()) {
        channel.values.push_front(std::move(*waiter.value));
      } else {
        // This bypasses post(), so the returned value does not use up a credit.
        hand_on(channel, std::move(*waiter.value));
      }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*waiter.value);
}

void AsyncSubscriptionQueue::drop_late(const std::string& key, Clock::duration grace, bool until_next_join) {
  Channel& channel = channels_[key];
  // A reply that arrived just as its get was cancelled may have been put back by take(); removing
  // it here settles the matter without a credit.
  if (!channel.values.empty()) {
    channel.values.pop_front();
    ++channel.dropped;
    return;
  }
  const auto now = Clock::now();
  // With the default grace, now + grace would overflow, so the expiry is capped at the largest
  // time point; a grace of 20 s gives now + 20 s.
  const auto expires = grace >= Clock::time_point::max() - now ? Clock::time_point::max() : now + grace;
  channel.credits.push_back(Credit{expires, until_next_join});
}

void AsyncSubscriptionQueue::discard(const std::string& key) {
  if (auto it = channels_.find(key); it != channels_.end()) it->second.values.clear();
}

void AsyncSubscriptionQueue::fail_waiters(std::exception_ptr error) {
  for (auto& [key, channel] : channels_) {
    // Event::set() resumes no coroutine inside this call, so the channels do not change under the
    // loop.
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

std::size_t AsyncSubscriptionQueue::late(const std::string& key) const {
  auto it = channels_.find(key);
  if (it == channels_.end()) return 0;
  const auto now = Clock::now();
  // Lapsed credits are skipped here, not erased; drop_if_late() erases them when the next value
  // comes.
  return static_cast<std::size_t>(std::count_if(it->second.credits.begin(), it->second.credits.end(),
                                                [&](const Credit& credit) { return credit.expires > now; }));
}

std::size_t AsyncSubscriptionQueue::dropped_late(const std::string& key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? 0 : it->second.dropped;
}

}  // namespace tavrel
