#include "server/http_server.h"

#include <sys/resource.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "libs/util/logging.h"
#include "libs/util/text/error_format.h"

namespace tavrel::server {

namespace asio = boost::asio;
using boost::system::error_code;

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

int run_server(asio::io_context& ioc, const Application& app, ExitHandler& exit_handler,
               std::uint16_t port, std::function<asio::awaitable<void>()> before_shutdown,
               HttpServerLimits limits) {
  // Signals are caught from before the port is open: a stop request that
  // comes as soon as the server answers waits in the set instead of killing
  // the process without its cleanup.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  logger().debug(fmt::format("Open descriptors allowed: {}", raise_descriptor_limit()));
  HttpServer server(ioc, app, limits);
  try {
    server.listen(port);
  } catch (const boost::system::system_error& e) {
    logger().error(std::string("Could not start the server: ") + e.what());
    return 1;
  }
  if (before_shutdown) {
    exit_handler.set_server_handler([&server, &ioc, before_shutdown] {
      asio::co_spawn(ioc, before_shutdown(), [&server](std::exception_ptr e) {
        if (e) logger().warning("Before shutdown: " + format_exception(e));
        server.shutdown();
      });
    });
  } else {
    exit_handler.set_server_handler([&server] { server.shutdown(); });
  }

  int stop_requests = 0;
  std::function<void(const error_code&, int)> on_signal = [&](const error_code& ec, int) {
    if (ec) return;
    if (++stop_requests == 1) {
      exit_handler();
      signals.async_wait(on_signal);
    } else {
      logger().warning("Second stop request: exiting without waiting for connections");
      ioc.stop();
    }
  };
  signals.async_wait(on_signal);

  // Log records made while serving are written once per batch of ready
  // handlers rather than one by one.
  struct FlushPerBatch {
    explicit FlushPerBatch(asio::io_context& ioc) {
      logger().set_flush_scheduler(
          [&ioc](std::function<void()> flush) { asio::post(ioc, std::move(flush)); });
    }
    ~FlushPerBatch() { logger().set_flush_scheduler({}); }
  } flush_per_batch(ioc);

  logger().info(fmt::format("Server running on http://127.0.0.1:{}", server.port()));
  ioc.run();
  exit_handler.set_server_handler({});
  return 0;
}

}  // namespace tavrel::server
