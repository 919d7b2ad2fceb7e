#include "server/beast_websocket.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "libs/util/logging.h"
#include "libs/util/text/error_format.h"

namespace tavrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

bool is_disconnect(const error_code& ec) {
  return ec == websocket::error::closed || ec == http::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout;
}

void close_after_handshake(ServerTcpStream& stream, error_code& ec) {
  auto& socket = stream.socket();
  error_code ignored;
  // Both close frames have passed and the peer sends nothing more: the
  // connection ends with an orderly FIN.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ec);
}

void log_escaped(std::string_view what, const std::exception_ptr& e) {
  if (e && !is_cancellation(e)) logger().error(std::string(what) + format_exception(e));
}

asio::awaitable<std::optional<std::string>> BeastWebSocket::receive() {
  if (client_disconnected_ || close_done_) co_return std::nullopt;
  read_buffer_.clear();
  auto [ec, size] = co_await ws_.async_read(read_buffer_, use_tuple);
  if (ec) {
    // Beast ends the stream on any read failure.
    client_disconnected_ = true;
    if (ec == beast::error::timeout) timed_out_ = true;
    release_large_buffer();
    if (is_disconnect(ec)) co_return std::nullopt;
    throw PeerError(ec, "WebSocket receive");
  }
  std::string message = beast::buffers_to_string(read_buffer_.data());
  release_large_buffer();
  co_return message;
}

asio::awaitable<void> BeastWebSocket::send(std::string text) { co_await send_parts(MessageParts(std::move(text))); }

asio::awaitable<void> BeastWebSocket::send_parts(MessageParts message) {
  if (server_closed_ || client_disconnected_ || close_requested_) {
    throw boost::system::system_error(websocket::error::closed, "WebSocket send");
  }
  // Kept out of the expression below: g++ 12 mishandles temporaries that
  // live across a co_await in one full expression.
  const auto ex = co_await asio::this_coro::executor;
  auto pending = enqueue(Outgoing{std::move(message), std::nullopt, nullptr}, ex);
  co_await wait(*pending);
  if (!pending->finished) {
    // The sender gave up waiting; the message still leaves in its turn.
    throw boost::system::system_error(asio::error::operation_aborted, "WebSocket send");
  }
  if (pending->ec) throw boost::system::system_error(pending->ec, "WebSocket send");
}

asio::awaitable<void> BeastWebSocket::close(std::uint16_t code, std::string reason) {
  if (close_requested_ || server_closed_) co_return;
  close_requested_ = true;
  if (client_disconnected_) {
    server_closed_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    co_return;
  }
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  const auto ex = co_await asio::this_coro::executor;
  auto pending = enqueue(Outgoing{{}, why, nullptr}, ex);
  co_await wait(*pending);
}

void BeastWebSocket::stop() {
  if (close_requested_ || server_closed_) return;
  asio::co_spawn(ws_.get_executor(),
                 [self = shared_from_this()]() -> asio::awaitable<void> {
                   co_await self->close(kCloseGoingAway, "server shutting down");
                 },
                 [](std::exception_ptr e) { log_escaped("WebSocket close failed: ", e); });
}

void BeastWebSocket::force_close() {
  server_closed_ = true;
  client_disconnected_ = true;
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

std::shared_ptr<BeastWebSocket::Pending> BeastWebSocket::enqueue(Outgoing item, const asio::any_io_executor& ex) {
  item.pending = std::make_shared<Pending>(ex);
  auto pending = item.pending;
  queue_.push_back(std::move(item));
  if (!writing_) {
    writing_ = true;
    // The writer runs on its own so that a sender's cancellation (a
    // time-out around send) never aborts a write halfway.
    asio::co_spawn(ws_.get_executor(), drain(shared_from_this()),
                   [](std::exception_ptr e) { log_escaped("WebSocket writer failed: ", e); });
  }
  return pending;
}

asio::awaitable<void> BeastWebSocket::wait(Pending& pending) {
  try {
    co_await pending.done.wait();
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> BeastWebSocket::drain(std::shared_ptr<BeastWebSocket> self) {
  while (!self->queue_.empty()) {
    Outgoing item = std::move(self->queue_.front());
    self->queue_.pop_front();
    error_code ec;
    if (item.close) {
      if (!self->server_closed_) {
        self->server_closed_ = true;
        auto [closed] = co_await self->ws_.async_close(*item.close, use_tuple);
        ec = closed;
        self->close_done_ = true;
      }
    } else if (self->server_closed_ || self->client_disconnected_) {
      ec = websocket::error::closed;
    } else {
      self->ws_.text(true);
      // One frame, one gathering write: the stream is set not to cut a
      // message into frames of its write buffer's size.
      std::vector<asio::const_buffer> buffers;
      for (std::string_view span : gather(item.message, self->staging_)) buffers.emplace_back(span.data(), span.size());
      auto [written, size] = co_await self->ws_.async_write(buffers, use_tuple);
      ec = written;
      if (ec) self->client_disconnected_ = true;
      if (ec == beast::error::timeout) self->timed_out_ = true;
      item.message = {};
      // Kept for the next message, as states of about the same size follow
      // one another (freeing and growing it again cost a fresh mapping and
      // its page faults each time); given back when it is far above what the
      // last message needed, so an idle connection holds no more than that.
      if (self->staging_.capacity() > self->kept_read_buffer_ &&
          self->staging_.capacity() > 4 * self->staging_.size()) {
        self->staging_.clear();
        self->staging_.shrink_to_fit();
      }
    }
    item.pending->ec = ec;
    item.pending->finished = true;
    item.pending->done.set();
  }
  self->writing_ = false;
}

void BeastWebSocket::release_large_buffer() {
  if (read_buffer_.capacity() <= kept_read_buffer_) return;
  read_buffer_.clear();
  read_buffer_.shrink_to_fit();
}

}  // namespace tavrel::server
