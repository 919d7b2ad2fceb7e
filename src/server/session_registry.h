#pragma once
// What the end of the process needs of the session registry: the ids of the
// sessions still live and a way to save one. The session manager implements
// it and installs itself with set_session_registry.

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

// The process-wide registry; null until one is installed. Not owned.
void set_session_registry(SessionRegistry* registry);
SessionRegistry* session_registry();

// Logs "Cleaning up sessions", then saves every session of `registry` in
// order, each after the one before has finished. A session that fails to save
// is logged at error level and the others are still saved.
boost::asio::awaitable<void> exit_pass(SessionRegistry* registry);

// Runs exit_pass on the installed registry on a fresh io_context of its own,
// the first time it is called; later calls do nothing.
void cleanup();

// Makes cleanup() run when the process ends through exit() as well.
void register_cleanup_at_exit();

}  // namespace tavrel::server
