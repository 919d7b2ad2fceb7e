#pragma once
// First-in-first-out queues of JSON values addressed by a string key: one task
// waits for the next value under a key, another posts it, possibly earlier.
//
// Values leave a key's queue in posting order and waiting gets are served in
// the order they began to wait. A get whose coroutine is cancelled while it
// waits (e.g. by a time-out around it) takes no value. Each object has its own
// keys. Used from the event loop's thread only; an object must outlive its
// waiting gets.

#include <deque>
#include <list>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace tavrel {

class AsyncSubscriptionQueue {
 public:
  AsyncSubscriptionQueue() = default;
  AsyncSubscriptionQueue(const AsyncSubscriptionQueue&) = delete;
  AsyncSubscriptionQueue& operator=(const AsyncSubscriptionQueue&) = delete;
  ~AsyncSubscriptionQueue();

  // Never waits: hands the value to the earliest waiting get, or keeps it.
  void post(const std::string& key, boost::json::value data);
  // Waits until the key's queue holds a value and takes the oldest one.
  // Throws boost::system::system_error (operation_aborted) when cancelled.
  // The key is taken by value: the coroutine may start after the caller's
  // string is gone.
  boost::asio::awaitable<boost::json::value> get(std::string key);

  // Values kept under `key`, not yet taken (0 for an unknown key).
  std::size_t pending(const std::string& key) const;

 private:
  struct Waiter;
  struct Channel {
    std::deque<boost::json::value> values;
    std::list<Waiter*> waiters;
  };

  std::unordered_map<std::string, Channel> channels_;
};

}  // namespace tavrel
