#pragma once
// What the end of the process needs of the session registry: the ids of the
// sessions still live and a way to save one. The session manager implements
// it; main builds it and hands it to the Cleanup.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrel::server {

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Live sessions, in the registry's order.
  virtual std::vector<std::string> session_ids() const = 0;
  // Writes the session's full state to its file.
  virtual boost::asio::awaitable<void> persist_session(std::string session_id) = 0;
};

// Logs "Cleaning up sessions", then saves every session of `registry` in
// order, each after the one before has finished. A session that fails to save
// is logged at error level and the others are still saved.
boost::asio::awaitable<void> exit_pass(SessionRegistry* registry);

// The end of the process: runs exit_pass on `registry` (none: nothing to
// save) on a fresh io_context of its own, the first time it is called; later
// calls do nothing.
class Cleanup {
 public:
  explicit Cleanup(SessionRegistry* registry) : registry_(registry) {}
  // No longer run at exit: what it refers to is going away.
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void operator()();
  // Makes this cleanup run when the process ends through exit() as well.
  // std::atexit takes a plain function, so one cleanup at a time can be so
  // registered; a later one replaces it.
  void run_at_exit();

 private:
  SessionRegistry* registry_;
  bool done_ = false;
};

}  // namespace tavrel::server
