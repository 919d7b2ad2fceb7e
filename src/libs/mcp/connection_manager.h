#pragma once
// The process's connections to the configured MCP servers: one per server,
// shared by every session, started when something first needs it. A stdio
// server that crashes after it was ready (or an HTTP server that forgets our
// session) is started again with back-off
// (1 s, doubling to 30 s), and the log says so once per crash. Each
// connection is starting, ready or failed, with the reason in the user's
// words; a server that failed to start is tried again at the next need.
//
//   McpConnectionManager mcp(process_tasks, read_mcp_config(mcp_config_file_path()), options);
//   auto session = co_await mcp.connection("files");   // throws McpError with the reason
//   auto result = co_await session->call_tool("read_file", {{"path", "a.txt"}});
//   co_await mcp.close();

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/mcp/client_session.h"
#include "libs/mcp/mcp_config.h"
#include "libs/mcp/transport.h"
#include "libs/util/async/task_group.h"

namespace tavrel::mcp {

enum class ConnectionState { Stopped, Starting, Ready, Failed };
// "stopped", "starting", "ready", "failed".
const char* connection_state_name(ConnectionState state);

struct ConnectionStatus {
  std::string name;
  ConnectionState state = ConnectionState::Stopped;
  std::string reason;  // why it failed, in the user's words
  int restarts = 0;
};

using ServerRequestHandler =
    std::function<boost::asio::awaitable<boost::json::value>(const std::string& server, const boost::json::object& params)>;

struct ConnectionManagerOptions {
  // The folders offered to servers' roots/list.
  std::function<std::vector<std::string>()> roots{};
  ServerRequestHandler sampling{};
  ServerRequestHandler elicitation{};
  std::function<void(const std::string& server, const std::string& what)> on_list_changed{};
  std::function<void(const ConnectionStatus&)> on_state_changed{};
  // Makes the transport of a server; the default starts stdio servers and
  // connects to HTTP ones. Throws McpError when it cannot.
  std::function<std::shared_ptr<Transport>(const McpServerConfig&)> make_transport{};
  TransportLimits limits{};
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
  // Restarts in a row that fail before the server is left failed.
  int max_failed_restarts = 5;
};

class McpConnectionManager {
 public:
  McpConnectionManager(TaskGroup& parent, McpConfig config, ConnectionManagerOptions options = {});
  ~McpConnectionManager();
  McpConnectionManager(const McpConnectionManager&) = delete;
  McpConnectionManager& operator=(const McpConnectionManager&) = delete;

  // The ready session of `server`, started if need be. Throws McpError with
  // the reason when it cannot be had.
  boost::asio::awaitable<std::shared_ptr<ClientSession>> connection(const std::string& server);
  std::vector<ConnectionStatus> status() const;
  const McpConfig& config() const { return config_; }
  // Stops every server and waits for them (each at most a few seconds).
  boost::asio::awaitable<void> close();

 private:
  struct Connection;
  boost::asio::awaitable<void> supervise(std::shared_ptr<Connection> connection);
  std::shared_ptr<Transport> make_transport(const McpServerConfig& server);
  void set_state(Connection& c, ConnectionState state, std::string reason);

  McpConfig config_;
  ConnectionManagerOptions options_;
  TaskGroup group_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  bool closed_ = false;
};

}  // namespace tavrel::mcp
