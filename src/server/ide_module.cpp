/*
 * Builds the connection module for the IDE's route, whose handler passes each WebSocket to
 * serve_ide_connection together with the shared session manager.
 */
#include "server/ide_module.h"

#include "server/ide_protocol_server.h"
#include "server/meilisearch.h"
#include "server/session_manager.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_ide_module(SessionManager& sessions, SearchEngine* search_engine) {
  SearchEngineStarter start_search_engine;
  // Without an engine the starter stays empty, which serve_ide_connection tests before using it.
  if (search_engine) start_search_engine = [search_engine] { return search_engine->start(); };
  return std::make_unique<ConnectionModule>(
      "IDE", "/ide", std::vector<std::string>{},
      [&sessions, start_search_engine](std::shared_ptr<WebSocketConnection> ws, const AppStatus& status,
                                       TaskGroup& tasks) {
        return serve_ide_connection(std::move(ws), sessions, status, tasks, start_search_engine);
      });
}

}  // namespace tavrel::server
