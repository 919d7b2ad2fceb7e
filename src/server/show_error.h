#pragma once
// A failure shown to the user in the session it happened in, as an error
// step: what the panel, the IDE connection and a session's first run do with
// the failures nobody else waits for.

#include <exception>

#include "core/autopilot.h"

namespace tavrel::server {

struct Session;

// Autopilot::show_error in the background, as a task of the session: the
// error step waits for a retry, so nobody can wait for it to end.
void show_error_in_session(Session& session, std::exception_ptr error);

}  // namespace tavrel::server
