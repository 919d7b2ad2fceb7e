// Streamable HTTP, one POST per message, each from a task of its own so that
// a long tool call never holds up the next message.

#include "libs/mcp/http_transport.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "libs/mcp/mcp_types.h"
#include "libs/util/async/async_task.h"
#include "libs/util/async/timeout.h"
#include "libs/util/http/sse.h"
#include "libs/util/logging.h"

namespace tavrel::mcp {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Carries JSON-RPC messages to and from one HTTP endpoint. send() turns a message into a post()
// task, and set_protocol_version() starts the listen() task; what either of them reads goes
// through deliver() into one queue that receive() empties. open() has to come first, because
// without its task group send() drops messages and listening does not start. end() records why the
// connection is over, wakes the receiver and cancels the tasks; close() does the same and then
// gives the session id back to the server.
constexpr int kMaxResumptions = 5;
constexpr long long kDefaultRetryMs = 1000;
// The stream of server-initiated messages may stay quiet for long: each wait is bounded, then it reconnects.
constexpr std::chrono::minutes kListenPieceLimit{5};

// A response (an id but no method), a notification and a batch array all give false: nobody waits
// for an answer to them.
bool is_request(const json::value& m) {
  return m.is_object() && m.get_object().contains("method") && m.get_object().contains("id") &&
         !m.get_object().at("id").is_null();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A header value we may send back: visible ASCII only.
bool is_visible_ascii(const std::string& v) {
  // An empty value is refused too. Bytes from 0x80 up fail whether char is signed (negative) or
  // not (above 0x7E), and so do spaces and line breaks.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

asio::awaitable<void> sleep_ms(long long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

HttpTransport::HttpTransport(asio::any_io_executor executor, const McpServerConfig& server, TransportLimits limits,
                             http::ClientOptions client_options)
    : executor_(executor),
      server_(server),
      limits_(limits),
      client_(executor, [&] {
        // The message limit replaces whatever body limit the caller's options had. This runs
        // inside the initializer because client_ is built from the finished options.
        client_options.max_body_size = limits.max_message_bytes;
        return client_options;
      }()),
      arrived_(executor) {}

HttpTransport::~HttpTransport() = default;

asio::awaitable<void> HttpTransport::open(TaskGroup& group) {
  // A group of its own lets end() cancel the transport's tasks without touching the caller's
  // others. Nothing is sent yet, so an unreachable server shows only at the first POST.
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(group, "mcp " + server_.name + " http");
  group_ = &group;
  co_return;
}

std::vector<http::Header> HttpTransport::headers(bool json_body) const {
  std::vector<http::Header> out;
  for (const auto& [k, v] : server_.headers) out.push_back({k, v});
  if (json_body) out.push_back({"Content-Type", "application/json"});
  out.push_back({"Accept", json_body ? "application/json, text/event-stream" : "text/event-stream"});
  // Both values are left out while empty, so the first request goes without a session id.
  if (!session_id_.empty()) out.push_back({"Mcp-Session-Id", session_id_});
  if (!protocol_version_.empty()) out.push_back({"MCP-Protocol-Version", protocol_version_});
  return out;
}

void HttpTransport::send(json::value message) {
  if (!end_reason_.empty() || !tasks_) return;
  // The shared pointer keeps the transport alive until the task is done. It and the message are
  // passed as parameters, which the coroutine copies into its frame; captures would die with the
  // temporary lambda.
  auto self = std::static_pointer_cast<HttpTransport>(shared_from_this());
  create_async_task(
      *tasks_, [](std::shared_ptr<HttpTransport> t, json::value m) -> asio::awaitable<void> { co_await t->post(std::move(m)); }(self, std::move(message)),
      {}, "mcp " + server_.name + " post");
}

// The version is stored first so that the GET already carries it. listening_ is never cleared, so
// a later call changes the header but starts no second listener.
void HttpTransport::set_protocol_version(const std::string& version) {
  protocol_version_ = version;
  if (listening_ || !tasks_ || !end_reason_.empty()) return;
  listening_ = true;
  auto self = std::static_pointer_cast<HttpTransport>(shared_from_this());
  create_async_task(
      *tasks_, [](std::shared_ptr<HttpTransport> t) -> asio::awaitable<void> { co_await t->listen(); }(self), {},
      "mcp " + server_.name + " listen");
}

void HttpTransport::deliver(json::value message) {
  incoming_.push_back(std::move(message));
  arrived_.set();
}

void HttpTransport::fail_request(const json::value& message, const std::string& why) {
  if (!is_request(message)) {
    logger().warning(what() + ": a message could not be sent: " + why);
    return;
  }
  // The waiting request fails with the reason rather than waiting for its time limit.
  deliver(json::object{{"jsonrpc", "2.0"}, {"id", message.at("id")},
                       {"error", {{"code", rpc_error::kInternalError}, {"message", why}}}});
}

// The first reason wins: a close() after the server ended the connection leaves ended_by_server_
// true. The reason is set before the cancel, so that tasks being stopped can see that the
// connection is over.
void HttpTransport::end(std::string reason, bool by_server) {
  if (!end_reason_.empty()) return;
  end_reason_ = std::move(reason);
  ended_by_server_ = by_server;
  arrived_.set();
  if (tasks_) tasks_->cancel();
}

asio::awaitable<void> HttpTransport::post(json::value message) {
  const bool initializing = message.is_object() && message.get_object().contains("method") &&
                            message.at("method") == "initialize";
  http::Request request;
  request.method = "POST";
  request.url = server_.url;
  request.headers = headers(true);
  request.body = json::serialize(message);
  // Longer than the server's configured timeout in every case, so a request limited by that
  // timeout gives up first and this is only a backstop. A timeout of 60 s gives 65 s here, one of
  // 10 s gives 35 s.
  request.timeout = std::max<std::chrono::milliseconds>(server_.timeout, std::chrono::seconds(30)) + std::chrono::seconds(5);
  std::unique_ptr<http::ResponseStream> response;
  try {
    response = co_await client_.open(std::move(request));
  } catch (const http::HttpError& e) {
    fail_request(message, what() + " cannot be reached: " + e.what());
    co_return;
  }
  const int status = response->status();
  // Only a 404 with a session id in use means a lost session; without one it is reported below
  // like any other error status.
  if (status == 404 && !session_id_.empty()) {
    session_id_.clear();  // gone: nothing to DELETE
    end("it ended the session (HTTP 404)", true);
    co_return;
  }
  if (status == 202 || status == 204) co_return;
  if (status < 200 || status >= 300) {
    std::string body;
    // The body only adds detail to the message, at most 300 bytes of it; if it cannot be read, the
    // status alone is reported.
    try {
      body = (co_await response->read_all()).substr(0, 300);
    } catch (const http::HttpError&) {
    }
    std::string why = what() + " answered HTTP " + std::to_string(status) +
                      (status == 401 || status == 403 ? " (it needs authorization: set its \"headers\" in mcp.json)" : "") +
                      (body.empty() ? "" : ": " + body);
    fail_request(message, why);
    co_return;
  }
  if (initializing) {
    if (auto id = response->header("Mcp-Session-Id")) {
      if (is_visible_ascii(*id)) session_id_ = *id;
      else logger().warning(what() + " gave a session id that is not visible ASCII; it is not used");
    }
  }
  // A missing or unknown type takes the JSON branch, where parsing decides.
  const std::string type = response->header("Content-Type").value_or("");
  try {
    if (starts_with(type, "text/event-stream")) {
      http::SseStream stream(std::move(response));
      std::string last_id;
      long long retry_ms = kDefaultRetryMs;
      // Null when the message was no request: then a stream that just ends is neither resumed nor
      // reported as a failure.
      const json::value awaited = is_request(message) ? message.at("id") : json::value(nullptr);
      bool answered = co_await read_events(stream, awaited, last_id, retry_ms);
      // Cut before the response came: resume from the last event, as the server's retry says.
      for (int attempt = 0; !answered && !awaited.is_null() && !last_id.empty() && attempt < kMaxResumptions; ++attempt) {
        // Resuming needs an event id to continue from. last_id and retry_ms are updated by each
        // read_events() call, so every attempt continues from the newest event and waits as last
        // told.
        co_await sleep_ms(retry_ms);
        http::Request resume;
        resume.method = "GET";
        resume.url = server_.url;
        resume.headers = headers(false);
        resume.headers.push_back({"Last-Event-ID", last_id});
        resume.timeout = request.timeout;
        auto again = co_await client_.open(std::move(resume));
        // A refusal is final: the remaining attempts are skipped and the request fails below.
        if (again->status() < 200 || again->status() >= 300) break;
        http::SseStream resumed(std::move(again));
        answered = co_await read_events(resumed, awaited, last_id, retry_ms);
      }
      if (!answered && !awaited.is_null()) fail_request(message, what() + " ended its answer before the response");
    } else {
      std::string body = co_await response->read_all();
      boost::system::error_code ec;
      json::value parsed = json::parse(body, ec);
      // A bare number or string is valid JSON but no message, and an empty body does not parse;
      // both end here.
      if (ec || !(parsed.is_object() || parsed.is_array())) {
        fail_request(message, what() + " answered something that is not a JSON-RPC message");
        co_return;
      }
      deliver(std::move(parsed));
    }
  } catch (const http::HttpError& e) {
    fail_request(message, what() + ": reading its answer failed: " + e.what());
  }
}

// Reads until the stream ends, not just until the answer, as more messages may follow it. last_id
// and retry_ms are in-out, so a caller can carry them over to the next stream.
asio::awaitable<bool> HttpTransport::read_events(http::SseStream& stream, const json::value& awaited,
                                                 std::string& last_id, long long& retry_ms) {
  bool answered = false;
  while (auto event = co_await stream.next()) {
    if (!stream.last_event_id().empty()) last_id = stream.last_event_id();
    if (auto r = stream.retry_ms()) retry_ms = *r;
    if (event->data.empty()) continue;  // a priming event: only its id matters
    boost::system::error_code ec;
    json::value parsed = json::parse(event->data, ec);
    if (ec || !(parsed.is_object() || parsed.is_array())) {
      // Counted over all streams of the connection and never reset. With a limit of 3, three bad
      // events are skipped and the fourth ends the connection.
      if (++bad_messages_ > limits_.max_bad_messages) {
        end("it sent more than " + std::to_string(limits_.max_bad_messages) + " events that are not JSON-RPC messages", true);
        co_return answered;
      }
      logger().warning(what() + " sent an event that is not a JSON-RPC message; it is ignored");
      continue;
    }
    // The method check matters because a request of the server's own may carry the same id as
    // ours. Ids are compared as JSON values, so the string "1" does not answer the number 1.
    if (!awaited.is_null() && parsed.is_object() && !parsed.get_object().contains("method") &&
        parsed.get_object().contains("id") && parsed.at("id") == awaited)
      answered = true;
    deliver(std::move(parsed));
  }
  // Picks up an id or retry time that the stream read after the last event it returned.
  if (!stream.last_event_id().empty()) last_id = stream.last_event_id();
  if (auto r = stream.retry_ms()) retry_ms = *r;
  co_return answered;
}

asio::awaitable<void> HttpTransport::listen() {
  std::string last_id;
  long long retry_ms = kDefaultRetryMs;
  int failures = 0;
  // The count is of failures without a successful opening in between: a stream that opens and then
  // breaks counts 1, and the next one that opens sets it back to 0. Giving up ends only the
  // listening; posts go on.
  while (end_reason_.empty() && failures < kMaxResumptions) {
    http::Request request;
    request.method = "GET";
    request.url = server_.url;
    request.headers = headers(false);
    if (!last_id.empty()) request.headers.push_back({"Last-Event-ID", last_id});
    request.timeout = kListenPieceLimit;
    try {
      auto response = co_await client_.open(std::move(request));
      const int status = response->status();
      if (status == 405) {
        logger().debug(what() + " offers no stream of its own messages");
        co_return;
      }
      if (status == 404 && !session_id_.empty()) {
        end("it ended the session (HTTP 404)", true);
        co_return;
      }
      if (status < 200 || status >= 300) {
        ++failures;
      } else {
        failures = 0;
        http::SseStream stream(std::move(response));
        co_await read_events(stream, json::value(nullptr), last_id, retry_ms);
      }
    } catch (const http::HttpError& e) {
      if (!end_reason_.empty()) co_return;
      ++failures;
      logger().debug(what() + ": its message stream failed: " + e.what());
    }
    // Also waited after a stream that ended normally, so a server that closes each one at once is
    // not asked again in a tight loop.
    co_await sleep_ms(retry_ms);
  }
}

// Messages already queued are handed out before the end is reported, so what arrived just before
// it is not lost.
asio::awaitable<std::optional<json::value>> HttpTransport::receive() {
  for (;;) {
    if (!incoming_.empty()) {
      json::value m = std::move(incoming_.front());
      incoming_.pop_front();
      co_return m;
    }
    if (!end_reason_.empty()) co_return std::nullopt;
    // Nothing is awaited between the checks above and this reset, so on the single event loop
    // thread no arrival can slip in and be missed.
    arrived_.reset();
    co_await arrived_.wait();
  }
}

asio::awaitable<void> HttpTransport::close() {
  if (!end_reason_.empty() && session_id_.empty()) co_return;
  // Taken out before the first wait, so a second close() meanwhile finds the connection ended
  // without an id and returns at once.
  std::string id = std::move(session_id_);
  session_id_.clear();
  end("the connection was closed", false);
  if (tasks_) co_await tasks_->close(std::chrono::seconds(2));
  if (id.empty()) co_return;
  // The server may free the session now; a failure here changes nothing for us.
  http::Request request;
  request.method = "DELETE";
  request.url = server_.url;
  // Put back just for headers(), which reads the member, and cleared again before anything is
  // awaited.
  session_id_ = id;
  request.headers = headers(false);
  session_id_.clear();
  request.timeout = std::chrono::seconds(3);
  try {
    co_await client_.request(std::move(request));
  } catch (const http::HttpError& e) {
    logger().debug(what() + ": ending its session failed: " + e.what());
  }
}

}  // namespace tavrel::mcp
