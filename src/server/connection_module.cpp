#include "server/connection_module.h"

#include "libs/util/logging.h"

namespace tavrel::server {

void wrap_exit_handler(ExitHandler& exit_handler, AppStatus& status) {
  exit_handler.wrap([&status](const ExitHandler::Handler& wrapped) {
    status.should_exit = true;
    logger().debug("Shutting down");
    wrapped();
  });
}

boost::asio::awaitable<void> hold_until_exit(std::shared_ptr<WebSocketConnection> ws,
                                             const AppStatus& status) {
  while (!status.should_exit) {
    auto message = co_await ws->receive();
    if (!message) break;
  }
}

}  // namespace tavrel::server
