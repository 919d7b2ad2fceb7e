// tavrel-server: the local back-end of the assistant, bound to 127.0.0.1.

#include <exception>
#include <iostream>

#include <boost/asio/io_context.hpp>

#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "server/application.h"
#include "server/cli.h"
#include "server/exit_handler.h"
#include "server/gui_module.h"
#include "server/http_server.h"
#include "server/ide_module.h"
#include "server/session_registry.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::server;

  try {
    setup_logging();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << '\n';
    return 1;
  }

  // The panel module loads first, so the IDE module's wrapper is the outer one.
  ExitHandler exit_handler;
  load_gui_module(exit_handler);
  load_ide_module(exit_handler);

  Application app;
  mount_ide_routes(app);
  mount_gui_routes(app);

  ServerOptions options;
  try {
    if (auto status = parse_command_line(argc, argv, options, std::cout, std::cerr)) return *status;
  } catch (const std::exception& e) {
    logger().debug(std::string("Error parsing command line arguments: ") + e.what());
    return 1;
  }

  // The serving loop outlives cleanup, which runs on a loop of its own.
  boost::asio::io_context ioc;
  register_cleanup_at_exit();
  posthog_logger.start(ioc.get_executor());
  int status = 1;
  try {
    // Events still queued at a stop request get a bounded last chance to go.
    status = run_server(ioc, app, exit_handler, options.port,
                        [] { return posthog_logger.shutdown(std::chrono::seconds(2)); });
  } catch (...) {
    logger().critical("Server failed: " + format_exception(std::current_exception()));
  }
  cleanup();
  return status;
}
