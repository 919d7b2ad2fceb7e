/*
 * Serves the page's files and its WebSockets on 127.0.0.1. listen() binds the port and spawns
 * accept_loop(), which spawns one serve() per connection; serve() puts each request to
 * check_web_request() and answers with a file or an error, or turns the connection into a
 * BeastPageSocket and reads from it until it ends. sockets_ holds weak pointers only: a socket
 * belongs to its serve() coroutine and to a write in progress. Nothing is locked, so the executor
 * must run its handlers one at a time.
 */
#include "client/web_server.h"

#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "client/web_guard.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A request's head and the page's messages are small; a tab that sends more
// is not the page.
constexpr std::size_t kRequestLimit = 64 * 1024;
// A longer message makes the read fail, which ends that tab's connection.
constexpr std::size_t kPageMessageLimit = 4 * 1024 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(30);

// Model text is rendered as HTML: even if a piece slipped past the
// sanitiser, the browser runs no script but the page's own files, applies no
// style but the page's style sheets (so nothing can be drawn over the page),
// and loads no image.
constexpr std::string_view kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'none'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One tab's connection. A WebSocket stream allows only one write at a time, so send() queues the
// text and a single write_all() coroutine empties the queue in order.
class BeastPageSocket : public PageSocket, public std::enable_shared_from_this<BeastPageSocket> {
 public:
  explicit BeastPageSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void send(std::string text) override {
    if (!open_) return;
    queue_.push_back(std::move(text));
    // The running write_all() will reach the new text; a second one would overlap its write.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> read_all(const std::function<void(std::string)>& on_message) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // A closed connection and a failed read both end the loop, and send() drops everything from
      // then on.
      if (ec) break;
      if (on_message) on_message(beast::buffers_to_string(buffer.data()));
    }
    open_ = false;
  }

  void close() {
    open_ = false;
    beast::error_code ec;
    // Closes the TCP socket without a WebSocket close handshake; a pending read or write then ends
    // with an error, which lets its coroutine finish.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // Static, with the pointer as a parameter, so that the coroutine itself keeps the socket alive
  // until the last write is done.
  static asio::awaitable<void> write_all(std::shared_ptr<BeastPageSocket> self) {
    while (!self->queue_.empty() && self->open_) {
      // Moved out of the queue into the coroutine, because the buffer must stay in place until the
      // write completes while send() may add to the queue.
      std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) self->open_ = false;
    }
    self->queue_.clear();
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = true;
};

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

WebPageServer::WebPageServer(asio::any_io_executor executor, std::string web_folder, std::string token,
                             Handlers handlers)
    : executor_(executor), web_folder_(std::move(web_folder)), token_(std::move(token)),
      handlers_(std::move(handlers)), acceptor_(executor) {}

WebPageServer::~WebPageServer() { stop(); }

std::uint16_t WebPageServer::listen(std::uint16_t port) {
  // Checked before the port is opened, so an incomplete installation fails at start and not at a
  // tab's first request.
  for (const WebFile* f = web_files_begin(); f != web_files_end(); ++f) {
    std::ifstream in(web_folder_ + "/" + std::string(f->file_name));
    if (!in)
      throw std::runtime_error(fmt::format("the page's file {} is missing from {}; is tavrel installed whole?",
                                           f->file_name, web_folder_));
  }
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure.
  // reuse_address allows a restart on the same port while old connections linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error(port == 0 ? fmt::format("cannot listen on 127.0.0.1 for the page: {}", ec.message())
                                       : fmt::format("cannot listen on 127.0.0.1:{} for the page: {}; choose "
                                                     "another --web-port, or leave it out for a free one",
                                                     port, ec.message()));
  // With port 0 the system picks the port; the real one is read back for the caller's address and
  // for the checks in serve().
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(executor_, accept_loop(), asio::detached);
  return port_;
}

void WebPageServer::broadcast(const std::string& text) {
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  for (const auto& w : sockets_)
    if (auto s = w.lock()) s->send(text);
}

// Can be called again, as the destructor does after an explicit stop. Closing the acceptor ends
// the pending accept, and with it accept_loop().
void WebPageServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  // The cast holds because serve() is the only place that adds to sockets_, and it adds
  // BeastPageSocket objects.
  for (const auto& w : sockets_)
    if (auto s = w.lock()) static_cast<BeastPageSocket&>(*s).close();
  sockets_.clear();
}

asio::awaitable<void> WebPageServer::accept_loop() {
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped_) break;
      // Other errors, such as a client that gave up before it was accepted, concern one connection
      // only.
      continue;
    }
    asio::co_spawn(executor_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> WebPageServer::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Outside the loop, since a read may already have taken in part of the next request on a kept
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    // Set anew for each request, so it also limits how long a kept connection may sit idle between
    // two.
    stream.expires_after(kRequestTime);
    // A parser takes one message, so each request gets a new one. The views filled in below point
    // into its request and are good for this pass only.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kRequestLimit);
    parser.body_limit(0);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec || stopped_) co_return;
    const auto& req = parser.get();

    WebRequest view;
    const auto method = req.method_string();
    view.method = std::string_view(method.data(), method.size());
    const auto target = req.target();
    view.target = std::string_view(target.data(), target.size());
    const auto host = req[http::field::host];
    view.host = std::string_view(host.data(), host.size());
    // An absent header leaves view.origin unset, which the check can tell from one that is present
    // but empty.
    std::string origin;
    if (auto it = req.find(http::field::origin); it != req.end()) {
      origin.assign(it->value().data(), it->value().size());
      view.origin = origin;
    }
    view.websocket_upgrade = websocket::is_upgrade(req);
    const WebDecision decision = check_web_request(view, token_, port_);

    if (decision.verdict == WebVerdict::OpenWebSocket) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      ws.read_message_max(kPageMessageLimit);
      // A tab left open is quiet for hours: pings keep it from counting as gone.
      auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
      timeouts.keep_alive_pings = true;
      ws.set_option(timeouts);
      // The HTTP parser has already consumed the upgrade request, so the handshake is given it
      // instead of reading it from the stream.
      auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec || stopped_) co_return;
      auto page = std::make_shared<BeastPageSocket>(std::move(ws));
      // Listed and greeted without a suspension in between, so no broadcast can reach the tab
      // ahead of what on_open sends.
      sockets_.push_back(page);
      if (handlers_.on_open) handlers_.on_open(*page);
      co_await page->read_all(handlers_.on_message);
      co_return;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    // The body may carry the run's token, so no cache is to keep it.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    switch (decision.verdict) {
      case WebVerdict::ServeFile: {
        const auto text = read_whole_file(web_folder_ + "/" + std::string(decision.file->file_name));
        if (!text) {
          res.result(http::status::internal_server_error);
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "The page's file " + std::string(decision.file->file_name) + " cannot be read.\n";
          break;
        }
        res.result(http::status::ok);
        res.body() = *text;
        // Done on the copy in the response; the file on disk keeps its placeholder.
        if (decision.file->carries_token) replace_all(res.body(), kTokenPlaceholder, token_);
        res.set(http::field::content_type, decision.file->content_type);
        res.set("Content-Security-Policy", kContentPolicy);
        break;
      }
      case WebVerdict::NotFound:
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Not found.\n";
        break;
      case WebVerdict::BadMethod:
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET");
        break;
      default:
        // Nothing that tells a stranger what is here.
        res.result(http::status::forbidden);
        // A refused caller does not keep the connection: the shutdown below follows the reply.
        res.keep_alive(false);
        break;
    }
    // Sets the length from the body, so it has to come after the token was filled in.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace tavrel::client
