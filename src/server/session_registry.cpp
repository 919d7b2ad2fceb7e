#include "server/session_registry.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"

namespace tavrel::server {

namespace {

SessionRegistry*& installed_registry() {
  static SessionRegistry* registry = nullptr;
  return registry;
}

bool& cleanup_done() {
  static bool done = false;
  return done;
}

}  // namespace

void set_session_registry(SessionRegistry* registry) { installed_registry() = registry; }
SessionRegistry* session_registry() { return installed_registry(); }

boost::asio::awaitable<void> exit_pass(SessionRegistry* registry) {
  logger().debug("Cleaning up sessions");
  if (registry == nullptr) co_return;
  for (const std::string& id : registry->session_ids()) {
    // One session that cannot be saved must not cost the others theirs.
    try {
      co_await registry->persist_session(id);
    } catch (...) {
      logger().error("Could not save session " + id + ": " +
                     format_exception(std::current_exception()));
    }
  }
}

void cleanup() {
  if (cleanup_done()) return;
  cleanup_done() = true;
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, exit_pass(session_registry()),
                        [&failure](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) logger().error("Cleaning up sessions failed: " + format_exception(failure));
}

void register_cleanup_at_exit() {
  std::atexit([] { cleanup(); });
}

}  // namespace tavrel::server
