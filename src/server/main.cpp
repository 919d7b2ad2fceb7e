// tavrel-server: the local back-end of the assistant, bound to 127.0.0.1.
//
// The process's components are built here, each from the ones before it, and
// handed to those that use them. What stays process-wide, and why: the
// logger once installed (logger(), for code far from main); the embedded
// Python interpreter with its bindings and coroutine driver (Python runs once
// per process; it keeps the kind catalogue it is handed); the cleanup that
// std::atexit runs; the test overrides of the global folder and the search
// engine's address; and each record kind's static description (KindInfo).
//
// Start, in this order:
//   1. the logger: ~/.tavrel/tavrel.log opened, installed as the process
//      logger, "Testing logs"; the global folder's modes mended;
//   2. the telemetry object, the event loop and the root task group, whose
//      failed tasks go to telemetry from now on; the catalogue of record
//      kinds; the embedded context index;
//      the engine's services (the steps the engine creates, the default
//      policy, the context providers, which fill and read that index);
//      the session manager, whose sessions' groups are children of the root
//      group and whose autopilots use those services;
//   3. the connection modules, panel first, then IDE: each wraps the exit
//      handler, so the IDE module's wrapper is the outer one;
//   4. the application with both modules' routes and the context search;
//   5. the command line, then the interpreter, handed the catalogue (it
//      builds `tavreldev` from it), and the temporary files of interrupted
//      saves removed from the sessions folder;
//   6. the cleanup, registered for any end of the process;
//   7. the telemetry sender, then the server on 127.0.0.1.
// Stop: a stop request runs the exit handler chain (the modules' flags,
// "Shutting down" twice); then every background task is cancelled and waited
// for (bounded), telemetry gets its bounded final flush, the HTTP server
// closes its connections (bounded) and the loop ends; the cleanup saves the
// sessions on a loop of its own; the components go in the reverse order of
// their construction, the logger last.

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "libs/python/interpreter.h"
#include "libs/util/async/task_group.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "libs/util/search/context_index.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"
#include "plugins/engine_assembly.h"
#include "plugins/kind_catalogue.h"
#include "server/application.h"
#include "server/cli.h"
#include "server/context_search.h"
#include "server/exit_handler.h"
#include "server/gui_module.h"
#include "server/http_server.h"
#include "server/ide_module.h"
#include "server/meilisearch.h"
#include "server/origin_check.h"
#include "server/session_manager.h"
#include "server/session_registry.h"

namespace {

// Before the HTTP server closes its connections: background work ends first,
// as what it reports goes to telemetry, whose queued events then get a
// bounded last chance to go.
boost::asio::awaitable<void> stop_background_work(tavrel::TaskGroup& tasks, tavrel::PostHogLogger& telemetry) {
  using namespace std::chrono_literals;
  co_await tasks.close(2s);
  co_await telemetry.shutdown(2s);
}

// The setting TAVREL_MAX_MESSAGE_BYTES: the largest WebSocket message the
// server reads (default 64 MiB); a larger one closes its connection (1009).
tavrel::server::HttpServerLimits limits_from_environment() {
  tavrel::server::HttpServerLimits limits;
  if (const char* value = std::getenv("TAVREL_MAX_MESSAGE_BYTES"); value && *value) {
    try {
      const unsigned long long bytes = std::stoull(value);
      if (bytes > 0) limits.websocket_message_limit = static_cast<std::size_t>(bytes);
    } catch (const std::exception&) {
      tavrel::logger().warning(std::string("Ignored TAVREL_MAX_MESSAGE_BYTES, not a number: ") + value);
    }
  }
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::server;

  // Large blocks (a WebSocket message) get mappings of their own, which go
  // back to the system when freed; glibc's default would raise this bound
  // after the first such block and keep later ones in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  Logger log;
  LoggerInstallation installed_log(log);
  try {
    setup_logging(log);
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << '\n';
    return 1;
  }
  try {
    // Folders and files an older version (or another tool) left readable.
    if (const std::vector<std::string> mended = make_global_folder_private(); !mended.empty()) {
      std::string names;
      for (const std::string& path : mended) names += (names.empty() ? "" : ", ") + path;
      logger().info(capped_for_log("Made private (the user's alone): " + names));
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Could not make the global folder private: ") + e.what());
  }

  PostHogLogger telemetry;
  // The serving loop outlives cleanup, which runs on a loop of its own.
  boost::asio::io_context ioc;
  TaskGroup server_tasks(ioc.get_executor(), "server", telemetry.task_failure_reporter());
  KindRegistry kinds = make_kind_registry();
  // When its file cannot be opened the server still runs (workspace files
  // are then offered only through the search engine, when one runs), and
  // every session's start tries it again.
  auto context_index = std::make_unique<ContextIndex>(default_context_index_path());
  const EngineServices engine = make_engine_services(telemetry, context_index.get());
  SessionManager sessions(server_tasks, engine);
  sessions.set_panel_stall_timeout(panel_stall_timeout_from_environment());
  sessions.peer_limits = peer_limits_from_environment();
  SearchEngine search_engine;

  ExitHandler exit_handler;
  auto gui = make_gui_module(sessions);
  auto ide = make_ide_module(sessions, &search_engine);
  gui->load(exit_handler);
  ide->load(exit_handler);

  Application app;
  app.set_extra_allowed_origins(allowed_origins_from_environment());
  ide->mount(app, server_tasks);
  gui->mount(app, server_tasks);
  app.mount_local("/context/search",
                  context_search_route(context_index.get(),
                                       [&sessions](std::string_view id) -> std::optional<ContextIndex::Scope> {
                                         const SessionPtr session = sessions.find_session(id);
                                         if (!session) return std::nullopt;
                                         const auto& context = session->autopilot->context_manager;
                                         if (auto scope = context ? context->search_scope() : std::nullopt)
                                           return scope;
                                         // Still starting: nothing of its own indexed yet.
                                         return ContextIndex::Scope{session->autopilot->ide->workspace_directory, {}};
                                       }));

  ServerOptions options;
  try {
    if (auto status = parse_command_line(argc, argv, options, std::cout, std::cerr)) return *status;
  } catch (const std::exception& e) {
    logger().debug(std::string("Error parsing command line arguments: ") + e.what());
    return 1;
  }

  try {
    python::start_interpreter(std::move(kinds));
  } catch (const std::exception& e) {
    // Sessions then load the default configuration and say why.
    logger().error(e.what());
  }
  sessions.remove_stale_temporaries();
  Cleanup cleanup(&sessions);
  cleanup.run_at_exit();
  telemetry.start(ioc.get_executor());
  int status = 1;
  try {
    status = run_server(ioc, app, exit_handler, options.port,
                        [&server_tasks, &telemetry] { return stop_background_work(server_tasks, telemetry); },
                        limits_from_environment());
  } catch (...) {
    logger().critical("Server failed: " + format_exception(std::current_exception()));
  }
  cleanup();
  return status;
}
