#include "client/ws_client.h"

#include <chrono>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "libs/util/text/percent_encoding.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Applies to each stage by itself: connect_websocket sets it once for the TCP connect and again
// for the handshake, so the two together may take up to ten seconds.
constexpr auto kConnectLimit = std::chrono::seconds(5);
// A state of a long session is large; the server's own limit is 64 MiB.
constexpr std::size_t kServerMessageLimit = 256 * 1024 * 1024;

// Must be owned by a shared_ptr: send calls shared_from_this to keep the object alive while its
// writer runs.
class BeastConnection : public WsConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  explicit BeastConnection(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::optional<std::string>> receive() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The server's regular close arrives here as an error too, so the caller sees one kind of end
    // for a close and for a broken connection.
    if (ec) {
      open_ = false;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  void send(std::string text) override {
    if (!open_ || closing_) return;
    queue_.push_back(std::move(text));
    // Beast allows one write at a time. The running writer looks at the queue again after each
    // message, so it will take this one as well.
    if (writing_) return;
    // Set here and not in the coroutine, so that a second send before the coroutine starts does
    // not spawn another writer.
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> close() override {
    if (closing_ || !open_) co_return;
    // Set before the wait below: from now on send adds nothing, so the writer has only a fixed
    // number of messages left.
    closing_ = true;
    asio::steady_timer timer(ws_.get_executor());
    // No message may follow a close frame, so the close waits until the writer has emptied the
    // queue.
    while (writing_) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Set only after the queue is written, so that slow messages do not use up the time meant for
    // the close handshake.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    open_ = false;
  }

  bool is_open() const override { return open_; }

 private:
  // Static, with the pointer as a parameter: the coroutine then holds the connection itself, even
  // when the last outside owner lets go during a write.
  static asio::awaitable<void> write_all(std::shared_ptr<BeastConnection> self) {
    while (!self->queue_.empty()) {
      // Moved into the coroutine, because the buffer passed to async_write only points at the
      // text, which must stay in place until the write ends.
      std::string text = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->open_ = false;
        // Messages after a failed write are dropped; the empty queue also ends the loop.
        self->queue_.clear();
      }
    }
    // Nothing suspends between the loop's last check and this line, so no send can find writing_
    // still set and leave its message behind.
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  // Without the message being written just now, so an empty queue does not mean that everything is
  // sent; writing_ tells that.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool open_ = true;
};

// The deadline stays on the returned stream, so a caller that goes on using it sets its own.
asio::awaitable<beast::tcp_stream> open_tcp(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kConnectLimit);
  auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    throw ConnectError(fmt::format("cannot reach the Tavrel server on 127.0.0.1:{}: {}", port, ec.message()));
  }
  co_return stream;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(std::uint16_t port, std::string target) {
  websocket::stream<beast::tcp_stream> ws(co_await open_tcp(port));
  beast::get_lowest_layer(ws).expires_after(kConnectLimit);
  ws.read_message_max(kServerMessageLimit);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "tavrel-terminal-client"); }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, fmt::format("127.0.0.1:{}", port), target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // An HTTP answer instead of the upgrade: status 403 with the body "busy" ends the message in
    // "(403: busy)", an empty body in "(403)". The target is cut at its "?", which keeps the query
    // out of the text.
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
      std::string detail = response.body();
      throw ConnectError(fmt::format("the server refused {} ({}{}{})", target.substr(0, target.find('?')),
                                     response.result_int(), detail.empty() ? "" : ": ", detail));
    }
    throw ConnectError(fmt::format("the WebSocket handshake at {} failed: {}", target.substr(0, target.find('?')),
                                   ec.message()));
  }
  // The server pings a quiet connection; the stream answers by itself.
  beast::get_lowest_layer(ws).expires_never();
  // The WebSocket layer keeps its own time limits from here on. The connect deadline had to be
  // lifted first, or it would end a quiet session after a few seconds.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  ws.set_option(timeouts);
  co_return std::make_shared<BeastConnection>(std::move(ws));
}

asio::awaitable<bool> port_is_open(std::uint16_t port) {
  try {
    // The stream is dropped at once, which closes the connection; nothing is sent, so this says
    // nothing about who is listening.
    co_await open_tcp(port);
    co_return true;
  } catch (const ConnectError&) {
    co_return false;
  }
}

asio::awaitable<bool> server_is_healthy(std::uint16_t port) {
  try {
    beast::tcp_stream stream(co_await open_tcp(port));
    // Covers the request and the answer together, but not the connect, which open_tcp has limited
    // already.
    stream.expires_after(std::chrono::seconds(1));
    http::request<http::empty_body> req(http::verb::get, "/health", 11);
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [wec, w] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, r] = co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
    if (rec || res.result() != http::status::ok) co_return false;
    // The error code form, since a body that is not JSON must give false and the catch below takes
    // only ConnectError.
    boost::system::error_code pec;
    const auto body = boost::json::parse(res.body(), pec);
    if (pec || !body.is_object()) co_return false;
    const auto* status = body.get_object().if_contains("status");
    co_return status != nullptr && status->is_string() && status->get_string() == "ok";
  } catch (const ConnectError&) {
    co_return false;
  }
}

std::vector<ContextHit> read_context_hits(std::string_view body) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(body, ec);
  // Bad JSON, a value that is no object and a missing list all become null here and end in the one
  // throw below. An empty list is valid and gives no hits.
  const auto* object = ec ? nullptr : value.if_object();
  const auto* hits = object != nullptr ? object->if_contains("hits") : nullptr;
  if (hits == nullptr || !hits->is_array()) throw std::runtime_error("the server's answer holds no list of hits");
  auto text = [](const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::vector<ContextHit> out;
  // The entries {"id": "a"}, {"name": "b"} and 3 give one hit, "a", with an empty name and
  // description.
  for (const auto& h : hits->get_array()) {
    const auto* o = h.if_object();
    if (o == nullptr) continue;
    ContextHit hit{text(*o, "id"), text(*o, "name"), text(*o, "description")};
    if (!hit.id.empty()) out.push_back(std::move(hit));
  }
  return out;
}

asio::awaitable<ContextSearch> search_context(std::uint16_t port, std::string text, std::size_t limit,
                                              std::string session_id) {
  // Starts as Failed, so the return after a refused request needs to set only the error text.
  ContextSearch result;
  try {
    beast::tcp_stream stream(co_await open_tcp(port));
    stream.expires_after(std::chrono::seconds(10));
    // Unencoded, a text such as "a&b" would end the q parameter at "a".
    std::string target = fmt::format("/context/search?q={}&limit={}", percent_encode(text), limit);
    if (!session_id.empty()) target += "&session_id=" + percent_encode(session_id);
    http::request<http::empty_body> req(http::verb::get, target, 11);
    // The route answers loopback hosts only, and no web page (no Origin).
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::user_agent, "tavrel-terminal-client");
    auto [wec, w] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) throw ConnectError(wec.message());
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, r] = co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
    if (rec) throw ConnectError(rec.message());
    if (res.result() != http::status::ok) {
      // The route's own message where it gave one ({"error": ...} or text).
      std::string message = res.body();
      boost::system::error_code pec;
      const auto body = boost::json::parse(message, pec);
      if (!pec && body.is_object()) {
        // The first key that holds a string wins: {"error": 5, "detail": "x"} gives "x". With
        // none, the whole body stays the message.
        for (const auto* key : {"error", "message", "detail"})
          if (const auto* v = body.get_object().if_contains(key); v != nullptr && v->is_string()) {
            message = std::string(v->get_string());
            break;
          }
      }
      // The route answers 404 of its own for a session it does not know; a
      // server without the route answers the plain "Not Found".
      if (res.result() == http::status::not_found && (message.empty() || message == "Not Found")) {
        result.outcome = ContextSearch::Outcome::NoRoute;
        co_return result;
      }
      if (message.size() > 200) message.resize(200);
      result.error = fmt::format("the server answered {}{}{}", res.result_int(), message.empty() ? "" : ": ", message);
      co_return result;
    }
    // Throws when the answer has another form, so Found is set only once the hits are read.
    result.hits = read_context_hits(res.body());
    result.outcome = ContextSearch::Outcome::Found;
  } catch (const std::exception& e) {
    result.outcome = ContextSearch::Outcome::Failed;
    result.error = e.what();
  }
  co_return result;
}

}  // namespace tavrel::client
