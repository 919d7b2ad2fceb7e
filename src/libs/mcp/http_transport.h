#pragma once
// MCP's Streamable HTTP transport: every message is a POST to the server's one
// endpoint, answered with 202 (notifications, responses), a JSON body, or an
// event stream that carries the response (possibly after the server's own
// requests and notifications). The session id the server gives with the
// initialize response goes on every later request, with the protocol
// version; a GET opens the stream of server-initiated messages (405: the
// server offers none); a stream cut before its response came is resumed with
// Last-Event-ID after the server's `retry`; DELETE ends the session on close.
// A 404 for a known session means the server forgot it: the connection ends
// (ended by the server), and whoever owns it connects and initializes again.

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "libs/mcp/mcp_config.h"
#include "libs/mcp/transport.h"
#include "libs/util/async/event.h"
#include "libs/util/async/task_group.h"
#include "libs/util/http/http_client.h"
#include "libs/util/http/sse.h"

namespace tavrel::mcp {

class HttpTransport : public Transport {
 public:
  HttpTransport(boost::asio::any_io_executor executor, const McpServerConfig& server, TransportLimits limits = {},
                http::ClientOptions client_options = {});
  ~HttpTransport() override;

  boost::asio::awaitable<void> open(TaskGroup& group) override;
  void send(boost::json::value message) override;
  boost::asio::awaitable<std::optional<boost::json::value>> receive() override;
  boost::asio::awaitable<void> close() override;
  std::string end_reason() const override { return end_reason_; }
  bool ended_by_server() const override { return ended_by_server_; }
  void set_protocol_version(const std::string& version) override;

  const std::string& session_id() const { return session_id_; }

 private:
  struct Shared;
  boost::asio::awaitable<void> post(boost::json::value message);
  boost::asio::awaitable<void> listen();
  // Reads an event stream; true once `awaited` (a request's id, or null) was answered.
  boost::asio::awaitable<bool> read_events(http::SseStream& stream, const boost::json::value& awaited,
                                           std::string& last_id, long long& retry_ms);
  void deliver(boost::json::value message);
  void fail_request(const boost::json::value& message, const std::string& why);
  void end(std::string reason, bool by_server);
  std::vector<http::Header> headers(bool json_body) const;
  std::string what() const { return "MCP server \"" + server_.name + "\""; }

  boost::asio::any_io_executor executor_;
  McpServerConfig server_;
  TransportLimits limits_;
  http::HttpClient client_;
  TaskGroup* group_ = nullptr;
  std::unique_ptr<TaskGroup> tasks_;
  std::deque<boost::json::value> incoming_;
  Event arrived_;
  std::string session_id_;
  std::string protocol_version_;
  bool listening_ = false;
  std::string end_reason_;
  bool ended_by_server_ = false;
  std::size_t bad_messages_ = 0;
};

}  // namespace tavrel::mcp
