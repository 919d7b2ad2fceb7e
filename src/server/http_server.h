#pragma once
// The network side of the server: accepts TCP connections on 127.0.0.1,
// serves HTTP/1.1 from an Application and hands WebSocket upgrades to the
// application's routes. All on one io_context, in one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server/application.h"
#include "server/exit_handler.h"

namespace tavrel::server {

struct HttpServerLimits {
  // Reading one request (including the wait for it on a kept-alive
  // connection) and writing its answer.
  std::chrono::milliseconds request_timeout{15000};
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 64 * 1024;
  // A larger incoming message closes its WebSocket with 1009.
  std::size_t websocket_message_limit = 64 * 1024 * 1024;
  // A WebSocket's read buffer above this is returned to the system once its
  // message is handled, so an idle connection never keeps a large one.
  std::size_t websocket_kept_read_buffer = 64 * 1024;
  // Open WebSockets at most (one user's IDE windows and panels need far
  // fewer); an upgrade beyond it is answered 503 and closed.
  std::size_t max_websockets = 256;
  // After accepting fails (out of descriptors), accepting pauses this long.
  std::chrono::milliseconds accept_pause{200};
  // A silent WebSocket is pinged after half of this and dropped after all.
  std::chrono::milliseconds websocket_idle_timeout{40000};
  // Opening and closing handshakes of a WebSocket.
  std::chrono::milliseconds websocket_handshake_timeout{10000};
  // How long a shutdown waits for connections to end before closing them.
  std::chrono::milliseconds shutdown_grace{5000};
};

// Raises the soft limit of open descriptors to the hard limit, so that a
// burst of connections meets the system's real bound. Returns the limit now
// in force.
std::size_t raise_descriptor_limit();

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Application& app, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts accepting.
  // Throws boost::system::system_error when the address cannot be bound.
  void listen(std::uint16_t port);
  std::uint16_t port() const;

  // Orderly end: stops accepting, ends idle HTTP connections, closes every
  // WebSocket with 1001 so that its handler's receive returns, waits for the
  // connections to end (at most the grace period, then closes their sockets)
  // and stops the io_context. Further calls do nothing.
  void shutdown();

  struct Impl;  // shared with the connections' coroutines

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves `app` on 127.0.0.1:port until SIGINT or SIGTERM reaches
// `exit_handler` (whose innermost handler becomes the server's shutdown) and
// the shutdown completes; a second signal stops at once. Returns 0, or 1
// after logging why the server could not start. `before_shutdown`, when
// given, runs on the loop at the stop request and the server's own shutdown
// follows when it ends (the final flush of telemetry).
int run_server(boost::asio::io_context& ioc, const Application& app, ExitHandler& exit_handler,
               std::uint16_t port, std::function<boost::asio::awaitable<void>()> before_shutdown = {},
               HttpServerLimits limits = {});

}  // namespace tavrel::server
