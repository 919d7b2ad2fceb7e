// Streamable HTTP against a stand-in that answers as the test says: the
// headers of a session, an event stream cut and resumed, a forgotten session.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "libs/mcp/client_session.h"
#include "libs/mcp/http_transport.h"
#include "support/http_standin.h"
#include "support/run_async.h"

namespace tavrel::mcp {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using testing::RecordedRequest;
using testing::StandInServer;

// Finds a header whatever its case. The search runs on a lowered copy of the same length, so its
// positions also fit the original head, from which the value is cut with its case intact.
std::string header_of(const RecordedRequest& r, const std::string& name) {
  std::string lower = r.head, key = name + ":";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front ties the match to the start of a header line, so the name is not found
  // inside another header's value.
  auto at = lower.find("\r\n" + key);
  if (at == std::string::npos) return "";
  // Skips the two characters of the line break, then the name and its colon.
  auto start = at + 2 + key.size();
  auto end = r.head.find("\r\n", start);
  std::string v = r.head.substr(start, end - start);
  return v.substr(v.find_first_not_of(' '));
}

// The extra text goes straight in front of Content-Length, so it must consist of whole header
// lines that end in \r\n.
std::string json_reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Has no Content-Length, so the body lasts until the connection closes. That lets the script cut a
// stream simply by sending no more.
const char* kEventStream = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

// Puts everything the script tells apart into one string: the JSON-RPC method of a body, the HTTP
// verb when there is no body, as for GET, and "response" for a body without a method.
std::string method_of(const RecordedRequest& r) {
  if (r.body.empty()) return r.method;
  json::value v = json::parse(r.body);
  if (const json::value* m = v.as_object().if_contains("method")) return std::string(m->as_string());
  return "response";
}

// Kept as JSON text, so a number stays bare and a text keeps its quotes, ready to be pasted into a
// reply.
std::string id_of(const RecordedRequest& r) { return json::serialize(json::parse(r.body).at("id")); }

// The stand-in's answers: initialize gives a session; tools/list answers
// on an event stream that is cut after a priming event and a notification,
// and the rest comes on the GET that resumes it; every other GET is 405.
StandInServer::Handler scripted_server(std::string& tools_list_id, bool forget_session) {
  // The id is held by reference because one request stores it and a later one reads it. The
  // caller's string must therefore outlive the server.
  return [&tools_list_id, forget_session](StandInServer::Socket& s, const RecordedRequest& r) -> asio::awaitable<void> {
    const std::string method = method_of(r);
    std::string out;
    if (method == "initialize") {
      // Answers with an older version than the client offers, so the test can tell whether later
      // requests carry the negotiated one.
      out = json_reply(R"({"jsonrpc":"2.0","id":)" + id_of(r) +
                           R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})",
                       "Mcp-Session-Id: s-1\r\n");
    } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
      out = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (forget_session) {
      // Stands after the handshake branches, so initialize succeeds and the session is lost at the
      // first request that follows.
      out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (method == "tools/list") {
      // Kept for the resumed stream, whose answer must bear the id of the request that was cut
      // off.
      tools_list_id = id_of(r);
      // A blank line ends each event. The first has no data and just sets an id and a reconnection
      // time of 20 ms; the second is a real message. The stream then stops without the answer to
      // tools/list.
      out = std::string(kEventStream) + "id: e1\nretry: 20\ndata:\n\n" +
            "id: e2\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
    } else if (method == "GET" && header_of(r, "Last-Event-ID") == "e2") {
      // Reached when the client names e2, the last event it received; resuming from e1 would fall
      // through to the 405 below.
      out = std::string(kEventStream) + "id: e3\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + tools_list_id +
            ",\"result\":{\"tools\":[{\"name\":\"t\"}]}}\n\n";
    } else if (method == "GET") {
      // Refuses a GET that does not resume the cut stream; the client has to carry on without a
      // standing event stream.
      out = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      out = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";  // DELETE
    }
    co_await StandInServer::send(s, std::move(out));
  };
}

// A single tools/list spans two HTTP exchanges here, the POST whose stream breaks off and the GET
// that brings the rest, yet the caller sees one ordinary result.
TEST(McpHttpTransport, CarriesTheSessionResumesACutStreamAndDeletesOnClose) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  std::string tools_list_id;
  StandInServer server(ioc.get_executor(), scripted_server(tools_list_id, false));
  McpServerConfig config;
  config.name = "web";
  config.url = server.url("/mcp");
  config.headers["Authorization"] = "Bearer k";
  std::vector<std::string> changed;
  SessionOptions options;
  options.server_name = "web";
  options.on_list_changed = [&](const std::string& w) { changed.push_back(w); };
  auto session = ClientSession::create(root, std::make_shared<HttpTransport>(ioc.get_executor(), config), options);
  std::vector<Tool> tools;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    co_await session->initialize();
    tools = co_await session->list_tools();
    // Closed while the loop still runs, since closing sends the DELETE that is checked below.
    co_await session->close();
  });
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "t");
  // The notification came on the part of the stream before the cut; it must be delivered once and
  // not again after resuming.
  EXPECT_EQ(changed, std::vector<std::string>{"tools"});
  EXPECT_EQ(session->protocol_version(), "2025-06-18");

  const auto& requests = server.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/json, text/event-stream");
  // The session id is given in the answer to this request, so the request itself cannot carry one.
  EXPECT_EQ(header_of(requests[0], "Mcp-Session-Id"), "");
  EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer k");
  bool resumed = false, deleted = false;
  // Starts at 1 to leave out initialize. All later requests, the resuming GET and the DELETE among
  // them, must carry the session id and the negotiated version.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(header_of(requests[i], "Mcp-Session-Id"), "s-1") << requests[i].head;
    EXPECT_EQ(header_of(requests[i], "MCP-Protocol-Version"), "2025-06-18") << requests[i].head;
    if (requests[i].method == "GET" && header_of(requests[i], "Last-Event-ID") == "e2") resumed = true;
    if (requests[i].method == "DELETE") deleted = true;
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(deleted);
}

// A 404 after a working handshake means that the server dropped the session, which must count as
// the server's doing and not as a close by the client.
TEST(McpHttpTransport, AForgottenSessionEndsTheConnectionAsTheServersDoing) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  std::string unused;
  StandInServer server(ioc.get_executor(), scripted_server(unused, true));
  McpServerConfig config;
  config.name = "web";
  config.url = server.url("/mcp");
  SessionOptions options;
  options.server_name = "web";
  auto session = ClientSession::create(root, std::make_shared<HttpTransport>(ioc.get_executor(), config), options);
  std::string error;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    co_await session->initialize();
    try {
      co_await session->ping();
    } catch (const McpError& e) {
      error = e.what();
    }
    co_await session->close();
  });
  EXPECT_EQ(error, "MCP server \"web\" (ping): it ended the session (HTTP 404)");
  EXPECT_TRUE(session->ended_by_server());
  // There is no session left to delete, so close() must not send a DELETE for it.
  for (const RecordedRequest& r : server.requests()) EXPECT_NE(r.method, "DELETE");
}

// No server runs here, so the very first request has to fail with the reason instead of waiting
// for a time limit.
TEST(McpHttpTransport, AnUnreachableServerFailsTheRequestAtOnce) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  McpServerConfig config;
  config.name = "web";
  config.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/mcp";
  SessionOptions options;
  options.server_name = "web";
  auto session = ClientSession::create(root, std::make_shared<HttpTransport>(ioc.get_executor(), config), options);
  std::string error;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    try {
      co_await session->initialize();
    } catch (const McpError& e) {
      error = e.what();
    }
    // Closing must also work on a session that was not initialized.
    co_await session->close();
  });
  // rfind with position 0 matches only at the start, so this checks a prefix. The port is picked
  // at run time and is therefore left out.
  EXPECT_EQ(error.rfind("MCP server \"web\" (initialize) failed: MCP server \"web\" cannot be reached: Cannot connect to host 127.0.0.1:", 0), 0u) << error;
}

}  // namespace
}  // namespace tavrel::mcp
