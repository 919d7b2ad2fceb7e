#pragma once
// First-in-first-out queues of JSON values addressed by a string key: one task
// waits for the next value under a key, another posts it, possibly earlier.
//
// Values leave a key's queue in posting order and waiting gets are served in
// the order they began to wait. A get whose coroutine is cancelled while it
// waits (e.g. by a time-out around it) takes no value; so does one whose
// coroutine is destroyed without being resumed (its loop torn down). Each
// object has its own keys. Used from the event loop's thread only.
//
//   auto reply = co_await within(20s, queue.get("readFile"));
//   if (!reply) queue.drop_late("readFile");  // its answer may still come
//   ...
//   queue.fail_waiters(std::make_exception_ptr(ConnectionClosed()));  // socket gone

#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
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
  // Waiting gets end with operation_aborted.
  ~AsyncSubscriptionQueue();

  // Never waits: hands the value to the earliest waiting get, or keeps it;
  // drops it instead while late values of the key are still to be dropped.
  void post(const std::string& key, boost::json::value data);
  // Waits until the key's queue holds a value and takes the oldest one.
  // Throws boost::system::system_error (operation_aborted) when cancelled,
  // or the error given to fail_waiters. The key is taken by value: the
  // coroutine may start after the caller's string is gone.
  boost::asio::awaitable<boost::json::value> get(std::string key);

  // Drops the next `count` values of `key`: answers to gets that gave up
  // waiting, which would otherwise reach later gets. Values already kept
  // under the key are the oldest, so they go first.
  void drop_late(const std::string& key, std::size_t count = 1);

  // Ends every get now waiting, on every key, by throwing `error` in it
  // (the peer that would answer is gone). Later gets wait as usual.
  void fail_waiters(std::exception_ptr error);

  // Values kept under `key`, not yet taken (0 for an unknown key).
  std::size_t pending(const std::string& key) const;
  // Gets waiting under `key`.
  std::size_t waiting(const std::string& key) const;

 private:
  struct Waiter;
  struct Channel {
    std::deque<boost::json::value> values;
    std::list<Waiter*> waiters;
    std::size_t to_drop = 0;
  };

  void hand_on(Channel& channel, boost::json::value value);

  std::unordered_map<std::string, Channel> channels_;
  // Expires with the queue: a waiter resumed after the queue is gone must
  // not touch it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tavrel
