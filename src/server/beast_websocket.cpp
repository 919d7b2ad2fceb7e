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
  if (!takes_messages()) {
    throw boost::system::system_error(websocket::error::closed, "WebSocket send");
  }
  // Kept out of the expression below: g++ 12 mishandles temporaries that
  // live across a co_await in one full expression.
  const auto ex = co_await asio::this_coro::executor;
  auto pending = enqueue_waited(std::move(message), std::nullopt, ex);
  co_await wait(*pending);
  if (!pending->finished) {
    // The sender gave up waiting; the message still leaves in its turn.
    throw boost::system::system_error(asio::error::operation_aborted, "WebSocket send");
  }
  if (pending->ec) throw boost::system::system_error(pending->ec, "WebSocket send");
}

void BeastWebSocket::start_send(MessageParts message, SendDone done) {
  if (!takes_messages()) {
    asio::post(ws_.get_executor(), [done = std::move(done)] { done(websocket::error::closed); });
    return;
  }
  enqueue(Outgoing{std::move(message), std::nullopt, std::move(done)});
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
  auto pending = enqueue_waited({}, why, ex);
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

std::shared_ptr<BeastWebSocket::Pending> BeastWebSocket::enqueue_waited(
    MessageParts message, std::optional<websocket::close_reason> close, const asio::any_io_executor& ex) {
  auto pending = std::make_shared<Pending>(ex);
  enqueue(Outgoing{std::move(message), std::move(close), [pending](error_code ec) {
                     pending->ec = ec;
                     pending->finished = true;
                     pending->done.set();
                   }});
  return pending;
}

void BeastWebSocket::enqueue(Outgoing item) {
  queue_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  write_next();
}

asio::awaitable<void> BeastWebSocket::wait(Pending& pending) {
  try {
    co_await pending.done.wait();
  } catch (const boost::system::system_error&) {
  }
}

void BeastWebSocket::write_next() {
  while (!queue_.empty()) {
    Outgoing& item = queue_.front();
    error_code ec;
    try {
      if (item.close) {
        if (!server_closed_) {
          server_closed_ = true;
          ws_.async_close(*item.close, [in_flight = InFlight(shared_from_this())](error_code closed) mutable {
            auto self = in_flight.take();
            self->close_done_ = true;
            self->written(closed);
          });
          return;
        }
      } else if (server_closed_ || client_disconnected_) {
        ec = websocket::error::closed;
      } else {
        ws_.text(true);
        // One frame, one gathering write: the stream is set not to cut a
        // message into frames of its write buffer's size.
        std::vector<asio::const_buffer> buffers;
        for (std::string_view span : gather(item.message, staging_)) buffers.emplace_back(span.data(), span.size());
        ws_.async_write(buffers, [in_flight = InFlight(shared_from_this())](error_code e, std::size_t) mutable {
          in_flight.take()->written(e);
        });
        return;
      }
    } catch (const std::exception& e) {
      logger().error(std::string("WebSocket write could not start: ") + e.what());
      ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    // Told later, never from inside the call that queued the item.
    asio::post(ws_.get_executor(), [done = std::move(item.done), ec] {
      if (done) done(ec);
    });
    queue_.pop_front();
  }
  writing_ = false;
}

void BeastWebSocket::written(error_code ec) {
  Outgoing item = std::move(queue_.front());
  queue_.pop_front();
  if (!item.close) {
    if (ec) client_disconnected_ = true;
    if (ec == beast::error::timeout) timed_out_ = true;
    item.message = {};
    // Kept for the next message, as states of about the same size follow
    // one another (freeing and growing it again cost a fresh mapping and
    // its page faults each time); given back when it is far above what the
    // last message needed, so an idle connection holds no more than that.
    if (staging_.capacity() > kept_read_buffer_ && staging_.capacity() > 4 * staging_.size()) {
      staging_.clear();
      staging_.shrink_to_fit();
    }
  }
  // The sender may queue its next message from here; it starts below.
  if (item.done) {
    try {
      item.done(ec);
    } catch (...) {
      log_escaped("A WebSocket sender failed: ", std::current_exception());
    }
  }
  write_next();
}

void BeastWebSocket::release_large_buffer() {
  if (read_buffer_.capacity() <= kept_read_buffer_) return;
  read_buffer_.clear();
  read_buffer_.shrink_to_fit();
}

}  // namespace tavrel::server
