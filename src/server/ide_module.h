#pragma once
// The IDE extension's connection module: /ide/ws, session_id optional.

#include <memory>

#include "server/connection_module.h"

namespace tavrel::server {

class SearchEngine;
class SessionManager;

// Connections register with `sessions` and start `search_engine` (none: no
// search engine is started); both must outlive the module's serving.
std::unique_ptr<ConnectionModule> make_ide_module(SessionManager& sessions, SearchEngine* search_engine = nullptr);

}  // namespace tavrel::server
