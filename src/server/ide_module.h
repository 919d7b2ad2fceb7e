#pragma once
// The IDE extension's connection module: /ide/ws, session_id optional.

#include <memory>

#include "server/connection_module.h"

namespace tavrel::server {

class SessionManager;

// Connections register with `sessions`, which must outlive the module's serving.
std::unique_ptr<ConnectionModule> make_ide_module(SessionManager& sessions);

}  // namespace tavrel::server
