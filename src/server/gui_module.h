#pragma once
// The chat panel's connection module: /gui/ws, session_id required.

#include <memory>

#include "server/connection_module.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_gui_module();

}  // namespace tavrel::server
