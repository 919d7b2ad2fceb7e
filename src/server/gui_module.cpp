#include "server/gui_module.h"

#include "server/connection_module.h"

namespace tavrel::server {

AppStatus& gui_app_status() {
  static AppStatus status;
  return status;
}

void load_gui_module(ExitHandler& exit_handler) { wrap_exit_handler(exit_handler, gui_app_status()); }

void mount_gui_routes(Application& app) {
  // The chat panel's protocol is not served yet: the socket is held open
  // until either side ends it.
  app.mount_websocket("/gui/ws", WebSocketRoute{
                                      [](std::shared_ptr<WebSocketConnection> ws) {
                                        return hold_until_exit(std::move(ws), gui_app_status());
                                      },
                                      {"session_id"}});
}

}  // namespace tavrel::server
