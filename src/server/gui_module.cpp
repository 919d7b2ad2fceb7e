/*
 * Builds the panel's ConnectionModule from two callbacks over one SessionManager: the admit
 * callback checks session_id before the upgrade is accepted, and the handler then serves the
 * socket. Both hold sessions by reference.
 */
#include "server/gui_module.h"

#include "server/gui_protocol_server.h"
#include "server/session_manager.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_gui_module(SessionManager& sessions) {
  return std::make_unique<ConnectionModule>(
      "panel", "/gui", std::vector<std::string>{"session_id"},
      [&sessions](std::shared_ptr<WebSocketConnection> ws, const AppStatus& status, TaskGroup& tasks) {
        return serve_gui_connection(std::move(ws), sessions, status, tasks);
      },
      [&sessions](const RequestTarget& target) {
        return admit_gui_connection(sessions, target.param("session_id").value_or(""));
      });
}

}  // namespace tavrel::server
