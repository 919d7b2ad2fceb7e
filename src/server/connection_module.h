#pragma once
// A connection module: the WebSocket route of one kind of peer (the IDE
// extension under /ide, the chat panel under /gui), its AppStatus, and its
// wrapper of the server's exit handler. The two kinds differ only in the
// values given here and in the protocol they serve.
//
// Each accepted connection gets a task group of its own, a child of the
// server's; when the connection's handler returns, the group is closed
// (its tasks cancelled and waited for, within `close_limit`).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/util/async/task_group.h"
#include "server/app_status.h"
#include "server/application.h"
#include "server/exit_handler.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

// Serves one accepted connection until it ends. Its receive loop ends once
// `status.should_exit` is set; background work it starts goes to `tasks`.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<WebSocketConnection> ws, const AppStatus& status, TaskGroup& tasks)>;

class ConnectionModule {
 public:
  // `prefix` ("/ide") mounts the route `prefix` + "/ws"; an upgrade without
  // one of `required_params`, or one `admit` answers false to, is refused.
  ConnectionModule(std::string name, std::string prefix, std::vector<std::string> required_params,
                   ConnectionHandler handler, WebSocketRoute::Admit admit = {});
  ConnectionModule(const ConnectionModule&) = delete;
  ConnectionModule& operator=(const ConnectionModule&) = delete;

  const std::string& name() const { return name_; }
  const AppStatus& status() const { return status_; }

  // Wraps `exit_handler`: on a stop request, sets `status().should_exit`,
  // logs "Shutting down" at debug level and passes the request on.
  void load(ExitHandler& exit_handler);

  // Mounts the route; connections' task groups are children of
  // `server_tasks`. Both the module and the group must outlive `app`'s serving.
  void mount(Application& app, TaskGroup& server_tasks);

  std::chrono::milliseconds close_limit{2000};

 private:
  boost::asio::awaitable<void> serve(std::shared_ptr<WebSocketConnection> ws, TaskGroup& server_tasks);

  std::string name_;
  std::string prefix_;
  std::vector<std::string> required_params_;
  ConnectionHandler handler_;
  WebSocketRoute::Admit admit_;
  AppStatus status_;
};

// Wraps `exit_handler` for `status` (what ConnectionModule::load does).
void wrap_exit_handler(ExitHandler& exit_handler, AppStatus& status);

// Keeps the connection open, dropping what it receives, until the peer closes
// or `status.should_exit` is set: the handler of a protocol not served yet.
boost::asio::awaitable<void> hold_until_exit(std::shared_ptr<WebSocketConnection> ws, const AppStatus& status,
                                             TaskGroup& tasks);

}  // namespace tavrel::server
