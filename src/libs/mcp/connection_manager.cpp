// One supervisor task per started server: it connects, waits for the
// connection to end, and starts it again when the server crashed.

#include "libs/mcp/connection_manager.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/mcp/http_transport.h"
#include "libs/mcp/stdio_transport.h"
#include "libs/util/async/async_task.h"
#include "libs/util/async/event.h"
#include "libs/util/logging.h"

namespace tavrel::mcp {
namespace asio = boost::asio;
namespace json = boost::json;

// Keeps at most one live session per configured server and hands it to whoever asks. connection()
// starts a supervisor on first need, then waits on the server's settled event; supervise()
// publishes the session, or the reason it failed, through set_state(), which is what wakes those
// waiters. When a server that was once ready goes away, the same supervisor closes the old
// session, waits and connects again. close() raises closed_ before anything else, so that neither
// a new caller nor a supervisor's loop starts a server during shutdown.
const char* connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Stopped: return "stopped";
    case ConnectionState::Starting: return "starting";
    case ConnectionState::Ready: return "ready";
    case ConnectionState::Failed: return "failed";
  }
  return "stopped";
}

struct McpConnectionManager::Connection {
  Connection(const asio::any_io_executor& executor, McpServerConfig config)
      : config(std::move(config)), settled(executor) {}
  McpServerConfig config;
  ConnectionStatus status;
  std::shared_ptr<ClientSession> session;
  Event settled;  // set while ready or failed
  // True from the moment connection() creates the supervisor until its loop is left; callers that
  // come in between join that supervisor instead of starting a second one.
  bool running = false;
};

McpConnectionManager::McpConnectionManager(TaskGroup& parent, McpConfig config, ConnectionManagerOptions options)
    : config_(std::move(config)), options_(std::move(options)), group_(parent, "mcp connections") {
  for (const std::string& error : config_.errors) logger().error(error);
  for (const McpServerConfig& server : config_.servers) {
    auto c = std::make_shared<Connection>(group_.executor(), server);
    c->status.name = server.name;
    connections_[server.name] = c;
  }
}

McpConnectionManager::~McpConnectionManager() = default;

std::shared_ptr<Transport> McpConnectionManager::make_transport(const McpServerConfig& server) {
  // A factory given in the options replaces both built-in transports, whatever kind the server is.
  if (options_.make_transport) return options_.make_transport(server);
  if (server.is_stdio()) return StdioTransport::spawn(group_.executor(), server, options_.limits);
  return std::make_shared<HttpTransport>(group_.executor(), server, options_.limits);
}

// The status is written before the event is touched, so a caller woken by settled reads the new
// state and reason. Starting closes the gate again; every other state opens it.
void McpConnectionManager::set_state(Connection& c, ConnectionState state, std::string reason) {
  c.status.state = state;
  c.status.reason = std::move(reason);
  if (state == ConnectionState::Starting) c.settled.reset();
  else c.settled.set();
  if (options_.on_state_changed) options_.on_state_changed(c.status);
}

asio::awaitable<std::shared_ptr<ClientSession>> McpConnectionManager::connection(const std::string& server) {
  auto it = connections_.find(server);
  if (it == connections_.end()) throw McpError("No MCP server is named \"" + server + "\" in mcp.json");
  if (closed_) throw McpError("MCP server \"" + server + "\" is stopped: Tavrel is shutting down");
  std::shared_ptr<Connection> c = it->second;
  if (!c->running) {
    c->running = true;
    // Done before the task exists: settled is still set from an earlier failure, and without this
    // reset the wait below would return at once with the old reason.
    set_state(*c, ConnectionState::Starting, "");
    create_async_task(group_, supervise(c), {}, "mcp " + server);
  }
  co_await c->settled.wait();
  // Settled means ready or failed, so the outcome is checked here. During a back-off wait the
  // state stays Failed, and a caller gets the last reason at once instead of waiting for the
  // restart.
  if (c->status.state != ConnectionState::Ready || !c->session) throw McpError(c->status.reason);
  co_return c->session;
}

asio::awaitable<void> McpConnectionManager::supervise(std::shared_ptr<Connection> c) {
  const std::string& name = c->config.name;
  auto backoff = options_.first_backoff;
  bool was_ready = false;
  bool announced = false;
  int failed_restarts = 0;
  asio::steady_timer timer(group_.executor());
  while (!closed_) {
    if (c->status.state != ConnectionState::Starting) set_state(*c, ConnectionState::Starting, "");
    std::string reason;
    bool crashed = false;
    // Declared outside the try block because the session must also be closed after a failure, and
    // co_await is not allowed inside a catch handler.
    std::shared_ptr<ClientSession> session;
    try {
      SessionOptions so;
      so.server_name = name;
      so.roots = options_.roots;
      so.request_timeout = c->config.timeout;
      if (options_.sampling)
        so.sampling = [handler = options_.sampling, name](const json::object& p) { return handler(name, p); };
      if (options_.elicitation)
        so.elicitation = [handler = options_.elicitation, name](const json::object& p) { return handler(name, p); };
      if (options_.on_list_changed)
        so.on_list_changed = [handler = options_.on_list_changed, name](const std::string& w) { handler(name, w); };
      session = ClientSession::create(group_, make_transport(c->config), std::move(so));
      co_await session->initialize();
      // Stored before Ready is announced, since connection() requires both the state and the
      // session.
      c->session = session;
      if (was_ready) logger().info("MCP server \"" + name + "\" was restarted");
      was_ready = true;
      announced = false;
      failed_restarts = 0;
      backoff = options_.first_backoff;
      set_state(*c, ConnectionState::Ready, "");
      co_await session->wait_ended();
      c->session.reset();
      if (!session->ended_by_server()) break;  // closed by us
      crashed = true;
      reason = "MCP server \"" + name + "\" stopped: " + session->end_reason();
    } catch (const McpError& e) {
      // Reached when the transport cannot be made or initialize() fails. A crash after Ready does
      // not come here, so it starts with a count of zero.
      reason = e.what();
      ++failed_restarts;
    }
    if (session) co_await session->close();
    c->session.reset();
    set_state(*c, ConnectionState::Failed, reason);
    // A server that never started is tried again at the next need, not in a loop. One that
    // crashed (or, over HTTP, forgot our session) is connected and initialized again.
    if (!was_ready || closed_ || failed_restarts > options_.max_failed_restarts) break;
    if (!announced) {
      logger().warning(reason + "; it is started again");
      announced = true;
    }
    (void)crashed;
    ++c->status.restarts;
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::use_awaitable);
    // With the default options the waits in a row are 1, 2, 4, 8 and 16 s, then 30 s, because 32
    // is cut to the maximum. A successful start goes back to 1 s.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
  c->running = false;
}

std::vector<ConnectionStatus> McpConnectionManager::status() const {
  std::vector<ConnectionStatus> out;
  // Follows the order of the configuration, not the alphabetical order of the map.
  for (const McpServerConfig& server : config_.servers) out.push_back(connections_.at(server.name)->status);
  return out;
}

asio::awaitable<void> McpConnectionManager::close() {
  closed_ = true;
  for (auto& [name, c] : connections_) {
    // The local copy keeps the session alive while it closes, as its supervisor resets c->session
    // meanwhile.
    if (std::shared_ptr<ClientSession> session = c->session) co_await session->close();
  }
  co_await group_.close(std::chrono::seconds(5));
  for (auto& [name, c] : connections_) {
    c->session.reset();
    // A failed server keeps its state and reason. The state is written directly, so
    // on_state_changed is not called for Stopped.
    if (c->status.state != ConnectionState::Failed) c->status.state = ConnectionState::Stopped;
    c->settled.set();
  }
}

}  // namespace tavrel::mcp
