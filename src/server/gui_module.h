#pragma once
// The chat panel's connection module: /gui/ws, session_id required.

#include <memory>

#include "server/connection_module.h"

namespace tavrel::server {

class SessionManager;

// A panel attaches to a session of `sessions`, which must outlive the
// module's serving; an upgrade naming no session it can find is refused
// before it is accepted.
std::unique_ptr<ConnectionModule> make_gui_module(SessionManager& sessions);

}  // namespace tavrel::server
