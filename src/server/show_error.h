#pragma once
// A failure shown to the user in the session it happened in, as an error
// step: what the panel, the IDE connection and a session's first run do with
// the failures nobody else waits for.

#include <exception>

#include <boost/asio/awaitable.hpp>

#include "core/autopilot.h"

namespace tavrel::server {

struct Session;

// Runs the error step for `error` through the autopilot's SDK; nothing when
// it has none (not started).
boost::asio::awaitable<void> show_error(AutopilotPtr autopilot, std::exception_ptr error);

// The same in the background, as a task of the session: the step waits for a
// retry, so nobody can wait for it to end.
void show_error_in_session(Session& session, std::exception_ptr error);

}  // namespace tavrel::server
