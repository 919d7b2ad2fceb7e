#pragma once
// One JSON-RPC 2.0 session with an MCP server, over any transport: our
// requests (each with its own id, time limit and optional progress
// callback), the server's responses and notifications, and the server's own
// requests, answered here (ping, roots/list) or by the caller's handlers
// (sampling, elicitation; refused with a JSON-RPC error when none is given).
//
//   auto session = ClientSession::create(group, transport, options);
//   co_await session->initialize();                 // version negotiated
//   auto tools = co_await session->list_tools();    // every page
//   auto result = co_await session->call_tool("echo", {{"message", "hi"}}, on_progress);
//   co_await session->close();
//
// A caller whose coroutine is cancelled while it waits stops waiting at once
// and the server is told (notifications/cancelled). Everything runs on the
// event loop's thread; the session's tasks (the reader, the server's
// requests) belong to a task group under the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "libs/mcp/mcp_types.h"
#include "libs/mcp/transport.h"
#include "libs/util/async/event.h"
#include "libs/util/async/task_group.h"

namespace tavrel::mcp {

using ProgressCallback = std::function<void(const Progress&)>;
// Answers a server request with its result object; throwing McpRpcError
// answers that error, any other exception an internal error.
using RequestHandler = std::function<boost::asio::awaitable<boost::json::value>(const boost::json::object& params)>;

struct SessionOptions {
  std::string server_name;
  std::string client_name = "tavrel";
  std::string client_version = "0.1.0";
  // The folders offered to roots/list (absolute paths).
  std::function<std::vector<std::string>()> roots{};
  RequestHandler sampling{};     // sampling/createMessage
  RequestHandler elicitation{};  // elicitation/create
  // notifications/{tools,resources,prompts}/list_changed: "tools", "resources" or "prompts".
  std::function<void(const std::string& what)> on_list_changed{};
  // The time limit of every request (the server's `timeout`).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // initialize waits at most this long (a server that starts slowly, npx fetching it).
  std::chrono::milliseconds initialize_timeout{std::chrono::seconds(60)};
  // Server requests handled at once; more are refused.
  std::size_t max_concurrent_server_requests = 16;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  static std::shared_ptr<ClientSession> create(TaskGroup& parent, std::shared_ptr<Transport> transport,
                                               SessionOptions options);
  ClientSession(TaskGroup& parent, std::shared_ptr<Transport> transport, SessionOptions options);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Opens the transport, starts reading, and negotiates: initialize, then
  // notifications/initialized. Throws McpError (and closes) when the server
  // refuses, answers a version we do not speak, or does not answer in time.
  boost::asio::awaitable<void> initialize();

  // One request; the result object. Throws McpRpcError for the server's
  // error, McpTimeoutError past the limit (the server is then told to stop),
  // McpError when the connection ends first.
  struct RequestOptions {
    std::optional<std::chrono::milliseconds> timeout{};  // the session's when empty
    ProgressCallback on_progress{};
  };
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::object params,
                                                     RequestOptions options);
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::object params = {}) {
    return request(std::move(method), std::move(params), RequestOptions{});
  }
  void notify(std::string method, boost::json::object params = {});

  boost::asio::awaitable<std::vector<Tool>> list_tools();
  boost::asio::awaitable<ToolResult> call_tool(std::string name, boost::json::object arguments,
                                               ProgressCallback on_progress = {});
  boost::asio::awaitable<std::vector<Resource>> list_resources();
  boost::asio::awaitable<std::vector<ResourceTemplate>> list_resource_templates();
  boost::asio::awaitable<std::vector<ResourceContents>> read_resource(std::string uri);
  boost::asio::awaitable<std::vector<Prompt>> list_prompts();
  boost::asio::awaitable<PromptResult> get_prompt(std::string name, std::map<std::string, std::string> arguments);
  boost::asio::awaitable<void> ping();

  // Ends the connection and waits for the session's tasks (at most 3 seconds).
  boost::asio::awaitable<void> close();
  // Returns once the connection has ended, for whatever reason.
  boost::asio::awaitable<void> wait_ended();

  bool ended() const { return ended_; }
  // Why it ended, in the user's words.
  const std::string& end_reason() const { return end_reason_; }
  bool ended_by_server() const { return transport_->ended_by_server(); }

  const std::string& server_name() const { return options_.server_name; }
  const std::string& protocol_version() const { return protocol_version_; }
  const boost::json::object& server_capabilities() const { return server_capabilities_; }
  const boost::json::object& server_info() const { return server_info_; }
  const std::string& instructions() const { return instructions_; }
  std::size_t pending_requests() const { return pending_.size(); }

 private:
  struct Pending;

  boost::asio::awaitable<void> read_loop();
  void dispatch(boost::json::value message);
  void on_response(const boost::json::object& message);
  void on_notification(const std::string& method, const boost::json::object& params);
  void on_server_request(boost::json::value id, const std::string& method, boost::json::object params);
  boost::asio::awaitable<void> answer_server_request(boost::json::value id, std::string method,
                                                     boost::json::object params);
  boost::asio::awaitable<boost::json::value> handle_server_request(const std::string& method,
                                                                   const boost::json::object& params);
  void finish(std::string reason);
  template <class T, class Read>
  boost::asio::awaitable<std::vector<T>> list_all(std::string method, const char* field, Read read);
  std::string what(const std::string& method) const;

  std::shared_ptr<Transport> transport_;
  SessionOptions options_;
  TaskGroup group_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, AsyncTask> server_requests_;  // by the id's JSON text
  Event ended_event_;
  bool ended_ = false;
  bool opened_ = false;
  std::string end_reason_;
  std::string protocol_version_;
  boost::json::object server_capabilities_;
  boost::json::object server_info_;
  std::string instructions_;
};

}  // namespace tavrel::mcp
