#include "server/http_server.h"

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"
#include "server/beast_websocket.h"

namespace tavrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel doubles it for its bookkeeping.
constexpr int kWebSocketSendBuffer = 256 * 1024;

// A request the parser refused: too large, or not HTTP as we know it.
unsigned status_for_parse_error(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

std::string_view reason_text(unsigned status) {
  switch (status) {
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

HttpRequest request_info(const http::request<http::string_body>& req) {
  HttpRequest info;
  info.method = std::string(req.method_string());
  info.target = std::string(req.target());
  info.origin = std::string(req[http::field::origin]);
  info.host = std::string(req[http::field::host]);
  info.sec_fetch_site = std::string(req["Sec-Fetch-Site"]);
  info.access_control_request_method = std::string(req[http::field::access_control_request_method]);
  info.access_control_request_headers =
      std::string(req[http::field::access_control_request_headers]);
  return info;
}

template <class Body = http::string_body>
http::response<Body> to_beast(HttpResponse&& response, unsigned version, bool keep_alive) {
  http::response<Body> out{static_cast<http::status>(response.status), version};
  out.set(http::field::server, kServerName);
  for (auto& [name, value] : response.headers) out.insert(name, value);
  if constexpr (std::is_same_v<Body, http::string_body>) {
    out.body() = std::move(response.body);
    out.prepare_payload();
  } else {
    // The answer to HEAD: the length the body would have, and no body.
    out.content_length(response.body.size());
  }
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& ioc, const Application& app, HttpServerLimits limits)
      : ioc(ioc), app(app), limits(limits), acceptor(ioc), grace_timer(ioc) {}

  asio::io_context& ioc;
  const Application& app;
  HttpServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  std::unordered_set<Tracked*> connections;
  std::size_t websockets = 0;
  std::size_t refused_websockets = 0;  // in the current episode at the cap
  bool stopping = false;
  bool finished = false;

  void add(Tracked* c) { connections.insert(c); }
  void remove(Tracked* c) {
    connections.erase(c);
    // Once finished, the loop may be tearing down: leave its timers alone.
    if (stopping && !finished && connections.empty()) grace_timer.cancel();
  }

  void shutdown();
  void finish();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_http(tcp::socket socket);
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream,
                                        http::request<http::string_body> req,
                                        RequestTarget target, const WebSocketRoute& route);
};

// Keeps a connection in the server's set for the life of its coroutine frame.
class Registration {
 public:
  Registration(std::shared_ptr<HttpServer::Impl> server, Tracked* c)
      : server_(std::move(server)), c_(c) {
    server_->add(c_);
  }
  ~Registration() { server_->remove(c_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<HttpServer::Impl> server_;
  Tracked* c_;
};

// The tracked part of a WebSocket lives as long as its handler runs; the
// connection object itself may be kept longer by the handler's owners.
class WebSocketTracker final : public Tracked {
 public:
  explicit WebSocketTracker(std::shared_ptr<BeastWebSocket> ws) : ws_(std::move(ws)) {}
  void stop() override { ws_->stop(); }
  void force_close() override { ws_->force_close(); }

 private:
  std::shared_ptr<BeastWebSocket> ws_;
};

asio::awaitable<void> HttpServer::Impl::serve_websocket(beast::tcp_stream stream,
                                                        http::request<http::string_body> req,
                                                        RequestTarget target,
                                                        const WebSocketRoute& route) {
  auto self = shared_from_this();
  error_code ignored;
  const auto endpoint = stream.socket().remote_endpoint(ignored);
  auto conn = std::make_shared<BeastWebSocket>(
      std::move(stream), std::move(target),
      fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()));
  WebSocketTracker tracker(conn);
  Registration registration(self, &tracker);

  ++websockets;
  struct Uncount {
    std::size_t& n;
    ~Uncount() { --n; }
  } uncount{websockets};
  conn->set_kept_read_buffer(limits.websocket_kept_read_buffer);

  auto& ws = conn->stream();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.websocket_handshake_timeout;
  timeouts.idle_timeout = limits.websocket_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
  ws.read_message_max(limits.websocket_message_limit);
  // A message leaves as one frame in one gathering write, not as frames of
  // the write buffer's size (4 KiB: a large state took hundreds of writes).
  ws.auto_fragment(false);
  // A fixed send buffer: the kernel's own sizing grows it to megabytes, which
  // a slow panel then reads through, stale state after stale state, before
  // the newest (a stream's last state came 40 ms after its last piece, not 15).
  {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(kWebSocketSendBuffer),
                                                    ignored);
  }

  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) {
    logger().debug("WebSocket handshake failed: " + ec.message());
    co_return;
  }
  if (stopping) {
    co_await conn->close(kCloseGoingAway, "server shutting down");
    co_return;
  }

  std::uint16_t close_code = kCloseNormal;
  try {
    co_await route.handler(conn);
  } catch (const PeerError& e) {
    // The peer's fault: its connection ends, the server has nothing to mend.
    logger().debug("WebSocket of " + conn->remote_address() + " ended by its protocol error: " + e.what());
    close_code = kCloseProtocolError;
  } catch (...) {
    logger().error("WebSocket handler failed: " + format_exception(std::current_exception()));
    close_code = kCloseInternalError;
  }
  if (!conn->server_closed()) co_await conn->close(close_code, {});
}

// --------------------------------------------------------------------- HTTP

class HttpConnection final : public Tracked {
 public:
  explicit HttpConnection(beast::tcp_stream& stream) : stream_(stream) {}
  bool idle = false;
  // The stream now belongs to a WebSocket, which is tracked on its own.
  bool upgraded = false;
  void stop() override {
    if (idle && !upgraded) stream_.cancel();
  }
  void force_close() override {
    if (!upgraded) stream_.close();
  }

 private:
  beast::tcp_stream& stream_;
};

asio::awaitable<void> HttpServer::Impl::serve_http(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  HttpConnection tracked(stream);
  Registration registration(self, &tracked);
  beast::flat_buffer buffer;

  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.request_timeout);
    tracked.idle = true;
    auto [read_error, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
    tracked.idle = false;
    if (read_error) {
      if (is_disconnect(read_error) || read_error == asio::error::operation_aborted) break;
      // Refused request: answer it, then drop the connection, since what
      // follows in the stream cannot be trusted.
      const unsigned status = status_for_parse_error(read_error);
      HttpResponse response = Application::error_response({}, status, reason_text(status));
      auto answer = to_beast(std::move(response), 11, false);
      co_await http::async_write(stream, answer, use_tuple);
      break;
    }

    http::request<http::string_body> req = parser.release();
    const HttpRequest info = request_info(req);
    if (websocket::is_upgrade(req)) {
      std::optional<HttpResponse> refusal;
      const WebSocketRoute* route = nullptr;
      auto target = parse_request_target(info.target);
      if (!target) {
        refusal = Application::error_response(info, 400, "Bad Request");
      } else {
        refusal = app.check_upgrade(info, *target, route);
      }
      if (!refusal && stopping) refusal = Application::error_response(info, 503, "Shutting down");
      if (!refusal && websockets >= limits.max_websockets) {
        refusal = Application::error_response(info, 503, "Too many connections");
        // One warning per episode at the cap, with its count at the end.
        if (refused_websockets++ == 0) {
          logger().warning(fmt::format("Refusing WebSocket connections: {} are open", websockets));
        }
      } else if (!refusal && refused_websockets > 0) {
        logger().warning(fmt::format("Accepting WebSocket connections again, {} refused meanwhile",
                                     refused_websockets));
        refused_websockets = 0;
      }
      if (!refusal && route->admit) {
        try {
          const bool admitted = co_await route->admit(*target);
          if (!admitted) refusal = Application::error_response(info, 403, "Session ID not recognized");
        } catch (const UpgradeRefused& refused) {
          refusal = Application::error_response(info, refused.status, refused.what());
        }
      }
      if (refusal) {
        auto answer = to_beast(std::move(*refusal), req.version(), false);
        co_await http::async_write(stream, answer, use_tuple);
        break;
      }
      tracked.upgraded = true;
      co_await serve_websocket(std::move(stream), std::move(req), std::move(*target), *route);
      co_return;
    }

    const bool keep_alive = req.keep_alive() && !stopping;
    HttpResponse response = app.respond(info);
    error_code write_error;
    if (req.method() == http::verb::head) {
      auto answer = to_beast<http::empty_body>(std::move(response), req.version(), keep_alive);
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, answer, use_tuple);
    } else {
      auto answer = to_beast(std::move(response), req.version(), keep_alive);
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, answer, use_tuple);
    }
    if (write_error || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(ioc);
  std::size_t failures = 0;  // in the current episode
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory: let connections end before trying
      // again, and say so once per episode, not once per attempt.
      if (failures++ == 0) logger().warning("Accepting a connection failed: " + ec.message() + "; pausing");
      backoff.expires_after(limits.accept_pause);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    if (failures > 0) {
      logger().warning(fmt::format("Accepting connections again after {} failed attempts", failures));
      failures = 0;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ioc, serve_http(std::move(socket)),
                   [](std::exception_ptr e) { log_escaped("HTTP connection failed: ", e); });
  }
}

void HttpServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  // stop() may end a connection at once; work on a copy of the set.
  for (Tracked* c : std::vector<Tracked*>(connections.begin(), connections.end())) {
    if (connections.contains(c)) c->stop();
  }
  grace_timer.expires_after(limits.shutdown_grace);
  grace_timer.async_wait([self = shared_from_this()](error_code) { self->finish(); });
  if (connections.empty()) grace_timer.cancel();
}

void HttpServer::Impl::finish() {
  if (finished) return;
  finished = true;
  for (Tracked* c : std::vector<Tracked*>(connections.begin(), connections.end())) {
    c->force_close();
  }
  // Connections closed just now get one turn to end; background work still
  // waiting is abandoned with the loop.
  asio::post(ioc, [self = shared_from_this()] { self->ioc.stop(); });
}

HttpServer::HttpServer(asio::io_context& ioc, const Application& app, HttpServerLimits limits)
    : impl_(std::make_shared<Impl>(ioc, app, limits)) {}

HttpServer::~HttpServer() {
  // Connection frames still suspended end with the io_context, not here.
  impl_->finished = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
}

void HttpServer::listen(std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    throw boost::system::system_error(
        ec, fmt::format("error while attempting to bind on address 127.0.0.1:{}", port));
  }
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->ioc, impl_->accept_loop(),
                 [](std::exception_ptr e) { log_escaped("Accepting connections failed: ", e); });
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::shutdown() { impl_->shutdown(); }

}  // namespace tavrel::server
