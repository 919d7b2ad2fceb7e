#pragma once
// The IDE extension's connection module: its routes under /ide and its AppStatus.

#include "server/app_status.h"
#include "server/application.h"
#include "server/exit_handler.h"

namespace tavrel::server {

AppStatus& ide_app_status();

// Wraps the server's exit handler so that a stop request ends this module's
// receive loops.
void load_ide_module(ExitHandler& exit_handler);

// Mounts /ide/ws (session_id is optional).
void mount_ide_routes(Application& app);

}  // namespace tavrel::server
