/*
 * Saves the sessions still live once, as the process ends. An explicit call and the exit handler
 * both arrive at operator(), where done_ lets the first through and turns later ones away; one
 * static pointer tells the handler which Cleanup to run.
 */
#include "server/session_registry.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"

namespace tavrel::server {

namespace {

// The cleanup std::atexit runs; null when none.
Cleanup*& at_exit_cleanup() {
  static Cleanup* cleanup = nullptr;
  return cleanup;
}

}  // namespace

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

Cleanup::~Cleanup() {
  // A later cleanup may hold the slot by now; clearing it regardless would stop that one from
  // running at exit.
  if (at_exit_cleanup() == this) at_exit_cleanup() = nullptr;
}

void Cleanup::operator()() {
  if (done_) return;
  done_ = true;
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, exit_pass(registry_), [&failure](std::exception_ptr e) { failure = e; });
  // Returns when the loop has no work left, so the completion handler has already set failure.
  loop.run();
  if (failure) logger().error("Cleaning up sessions failed: " + format_exception(failure));
}

void Cleanup::run_at_exit() {
  static const bool registered = [] {
    std::atexit([] {
      if (Cleanup* cleanup = at_exit_cleanup()) (*cleanup)();
    });
    return true;
  }();
  (void)registered;
  at_exit_cleanup() = this;
}

}  // namespace tavrel::server
