#include "server/ide_module.h"

#include "server/connection_module.h"

namespace tavrel::server {

AppStatus& ide_app_status() {
  static AppStatus status;
  return status;
}

void load_ide_module(ExitHandler& exit_handler) { wrap_exit_handler(exit_handler, ide_app_status()); }

void mount_ide_routes(Application& app) {
  // The IDE extension's protocol is not served yet: the socket is held open
  // until either side ends it.
  app.mount_websocket("/ide/ws", WebSocketRoute{
                                      [](std::shared_ptr<WebSocketConnection> ws) {
                                        return hold_until_exit(std::move(ws), ide_app_status());
                                      },
                                      {}});
}

}  // namespace tavrel::server
