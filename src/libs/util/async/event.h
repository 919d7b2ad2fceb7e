#pragma once
// A wake-up that tasks wait on. set() releases every wait in progress and
// every later one until reset(). Used from the event loop's thread only; the
// event must outlive the waits on it.
//
//   Event done(executor);
//   ... in a task:      co_await done.wait();
//   ... in another one: done.set();

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavrel {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

  // Returns once the event is set (at once if it is). A wait cancelled
  // before that throws boost::system::system_error (operation_aborted); a set
  // and a cancellation in the same turn count as a set.
  boost::asio::awaitable<void> wait();

 private:
  // Never expires: cancelling it is the wake-up.
  boost::asio::steady_timer timer_;
  bool set_ = false;
  // Counts set() calls, so a set followed by a reset in the same turn still
  // wakes the waits that were in progress.
  std::uint64_t generation_ = 0;
};

}  // namespace tavrel
