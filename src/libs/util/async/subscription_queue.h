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
// Replies to requests use a stricter form: the requester joins the line
// before it sends its request, and a reply that finds nobody in line is
// refused rather than kept for whoever asks next.
//
//   auto place = queue.join("readFile", executor);     // before sending
//   ... send the request ...
//   auto reply = co_await within(20s, queue.take(std::move(place)));
//   if (!reply) queue.drop_late("readFile", 20s);       // its answer may still come
//   ...
//   if (queue.offer("readFile", data) == Offer::unwanted) ...  // nobody asked
//   queue.fail_waiters(std::make_exception_ptr(ConnectionClosed()));  // socket gone

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace tavrel {

class AsyncSubscriptionQueue {
  struct Waiter;

 public:
  AsyncSubscriptionQueue() = default;
  AsyncSubscriptionQueue(const AsyncSubscriptionQueue&) = delete;
  AsyncSubscriptionQueue& operator=(const AsyncSubscriptionQueue&) = delete;
  // Waiting gets end with operation_aborted.
  ~AsyncSubscriptionQueue();

  // A place in a key's line, taken by join() and waited on by take().
  // Leaving it unused gives the place up.
  class Place {
   public:
    Place(Place&&) noexcept;
    Place& operator=(Place&&) noexcept;
    ~Place();

   private:
    friend class AsyncSubscriptionQueue;
    explicit Place(std::unique_ptr<Waiter> waiter);
    std::unique_ptr<Waiter> waiter_;
  };

  // What became of an offered value.
  enum class Offer {
    taken,     // handed to the earliest waiting get
    late,      // dropped as the answer to a get that gave up (drop_late)
    unwanted,  // dropped: nobody waits for it
  };

  // Never waits: hands the value to the earliest waiting get, or keeps it;
  // drops it instead while late values of the key are still to be dropped.
  void post(const std::string& key, boost::json::value data);
  // Like post, but a value nobody waits for is dropped, not kept.
  Offer offer(const std::string& key, boost::json::value data);
  // Waits until the key's queue holds a value and takes the oldest one.
  // Throws boost::system::system_error (operation_aborted) when cancelled,
  // or the error given to fail_waiters. The key is taken by value: the
  // coroutine may start after the caller's string is gone.
  boost::asio::awaitable<boost::json::value> get(std::string key);
  // get() in two halves: join() takes a place in the key's line at once (a
  // value kept under the key reaches it at once); take() waits there.
  Place join(const std::string& key, const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<boost::json::value> take(Place place);

  // Drops the next value of `key`: the answer to a get that gave up, which
  // would otherwise reach a later get. A value kept under the key is the
  // oldest, so it goes first. The credit lapses after `grace` (a reply that
  // never comes must not cost every later get its value), and, with
  // `until_next_join`, as soon as the next get joins the key's line.
  void drop_late(const std::string& key,
                 std::chrono::steady_clock::duration grace = std::chrono::steady_clock::duration::max(),
                 bool until_next_join = false);

  // Drops the values kept under `key` (those nobody took).
  void discard(const std::string& key);

  // Ends every get now waiting, on every key, by throwing `error` in it
  // (the peer that would answer is gone). Later gets wait as usual.
  void fail_waiters(std::exception_ptr error);

  // Values kept under `key`, not yet taken (0 for an unknown key).
  std::size_t pending(const std::string& key) const;
  // Gets waiting under `key`.
  std::size_t waiting(const std::string& key) const;
  // Late values of `key` that would still be dropped now.
  std::size_t late(const std::string& key) const;
  // Late values of `key` dropped so far.
  std::size_t dropped_late(const std::string& key) const;

 private:
  struct Credit {
    std::chrono::steady_clock::time_point expires;
    bool until_next_join;
  };
  struct Channel {
    std::deque<boost::json::value> values;
    std::list<Waiter*> waiters;
    std::deque<Credit> credits;
    std::size_t dropped = 0;
  };

  // Drops the value when a live credit is left for it.
  static bool drop_if_late(Channel& channel);
  static void hand_on(Channel& channel, boost::json::value value);

  std::unordered_map<std::string, Channel> channels_;
  // Expires with the queue: a waiter resumed after the queue is gone must
  // not touch it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tavrel
