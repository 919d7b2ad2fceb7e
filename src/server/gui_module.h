#pragma once
// The chat panel's connection module: its routes under /gui and its AppStatus.

#include "server/app_status.h"
#include "server/application.h"
#include "server/exit_handler.h"

namespace tavrel::server {

AppStatus& gui_app_status();

// Wraps the server's exit handler so that a stop request ends this module's
// receive loops.
void load_gui_module(ExitHandler& exit_handler);

// Mounts /gui/ws (session_id is required).
void mount_gui_routes(Application& app);

}  // namespace tavrel::server
