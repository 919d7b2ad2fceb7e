#pragma once
// What the IDE and panel connection modules share: their wrapper of the
// server's exit handler, and the handler their routes use until the module's
// own protocol is served.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/app_status.h"
#include "server/exit_handler.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

// Wraps `exit_handler`: on a stop request, sets `status.should_exit`, logs
// "Shutting down" at debug level and passes the request on.
void wrap_exit_handler(ExitHandler& exit_handler, AppStatus& status);

// Keeps the connection open, dropping what it receives, until the peer closes
// or `status.should_exit` is set.
boost::asio::awaitable<void> hold_until_exit(std::shared_ptr<WebSocketConnection> ws,
                                             const AppStatus& status);

}  // namespace tavrel::server
