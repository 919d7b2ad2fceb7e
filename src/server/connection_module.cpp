/*
 * Runs the connections of one WebSocket route. mount gives the route a callback into serve, which
 * runs the handler with a task group per connection and the module's shared status_. load ties
 * that same status_ to the exit handler, so one stop request reaches the loops of all its
 * connections.
 */
#include "server/connection_module.h"

#include "libs/util/logging.h"

namespace tavrel::server {

ConnectionModule::ConnectionModule(std::string name, std::string prefix, std::vector<std::string> required_params,
                                   ConnectionHandler handler, WebSocketRoute::Admit admit)
    : name_(std::move(name)),
      prefix_(std::move(prefix)),
      required_params_(std::move(required_params)),
      handler_(std::move(handler)),
      admit_(std::move(admit)) {}

void ConnectionModule::load(ExitHandler& exit_handler) { wrap_exit_handler(exit_handler, status_); }

void ConnectionModule::mount(Application& app, TaskGroup& server_tasks) {
  app.mount_websocket(prefix_ + "/ws",
                      WebSocketRoute{[this, &server_tasks](std::shared_ptr<WebSocketConnection> ws) {
                                       return serve(std::move(ws), server_tasks);
                                     },
                                     required_params_, admit_});
}

boost::asio::awaitable<void> ConnectionModule::serve(std::shared_ptr<WebSocketConnection> ws,
                                                     TaskGroup& server_tasks) {
  TaskGroup tasks(server_tasks, name_ + " connection " + ws->remote_address());
  // co_await is not allowed inside a catch block, so the exception waits here until the group is
  // closed.
  std::exception_ptr failure;
  try {
    co_await handler_(ws, status_, tasks);
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection's work ends with it, whichever way it ended.
  co_await tasks.close(close_limit);
  if (failure) std::rethrow_exception(failure);
}

void wrap_exit_handler(ExitHandler& exit_handler, AppStatus& status) {
  // The flag is set before wrapped() runs, so a loop woken by the inner shutdown already finds it
  // true. status is held by reference and must outlive exit_handler's calls.
  exit_handler.wrap([&status](const ExitHandler::Handler& wrapped) {
    status.should_exit = true;
    logger().debug("Shutting down");
    wrapped();
  });
}

boost::asio::awaitable<void> hold_until_exit(std::shared_ptr<WebSocketConnection> ws, const AppStatus& status,
                                             TaskGroup&) {
  // The flag is read only between messages; a pending receive has to return first.
  while (!status.should_exit) {
    auto message = co_await ws->receive();
    if (!message) break;
  }
}

}  // namespace tavrel::server
