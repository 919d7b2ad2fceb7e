#pragma once
// The IDE extension's connection module: /ide/ws, session_id optional.

#include <memory>

#include "server/connection_module.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_ide_module();

}  // namespace tavrel::server
