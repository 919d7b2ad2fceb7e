#pragma once
// An accepted WebSocket as the route handlers see it, free of the HTTP
// library's types. Used from the event loop's thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "server/message_parts.h"

namespace tavrel::server {

// A failure caused by the peer (a broken frame, a message above the size
// limit), not by the server: logged at debug level, never as an error.
class PeerError : public boost::system::system_error {
 public:
  using boost::system::system_error::system_error;
};

// Close codes the server uses.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseInternalError = 1011;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The request's path ("/ide/ws") and its decoded query parameters.
  virtual const std::string& path() const = 0;
  virtual std::optional<std::string> query_param(std::string_view name) const = 0;
  // The peer as "address:port".
  virtual const std::string& remote_address() const = 0;

  // The next message's payload. Empty once the connection is over: the peer
  // closed or vanished, close() was called, or the server is stopping (it
  // then closes every WebSocket with 1001). Other failures (a message above
  // the size limit, a protocol error) throw PeerError.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;

  // Sends one text message. Messages leave in call order, one write at a
  // time, whatever the number of tasks sending. Throws
  // boost::system::system_error when the connection is closed or fails.
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
  // The same for a message given in parts; a connection that can write
  // them as they are does so without joining them.
  virtual boost::asio::awaitable<void> send_parts(MessageParts message) { co_await send(message.str()); }
  // Queues a message in parts, in order with every other send, and returns
  // at once; `done` runs when it has left or failed, never from inside this
  // call. For a writer that sends message after message, which a coroutine
  // and a wake-up per message would cost more than the write itself.
  using SendDone = std::function<void(boost::system::error_code)>;
  virtual void start_send(MessageParts message, SendDone done) = 0;

  // Sends a close frame after the messages already queued and waits for the
  // peer's answer (bounded); a second call does nothing.
  virtual boost::asio::awaitable<void> close(std::uint16_t code = kCloseNormal,
                                             std::string reason = {}) = 0;

  // The peer has closed or the socket failed.
  virtual bool client_disconnected() const = 0;
  // This side has sent its close frame (or the socket is gone).
  virtual bool server_closed() const = 0;

  // Drops the connection now, without a close handshake: for a peer that
  // has stopped reading, whose close frame would never leave.
  virtual void abort() = 0;
  // The connection ended because the peer stopped answering (its pings went
  // unanswered or its reads never came).
  virtual bool timed_out() const { return false; }

  // Memory held for reading between messages (bytes).
  virtual std::size_t read_buffer_capacity() const { return 0; }
};

// Runs one accepted connection until it ends; the server closes the socket
// afterwards if the handler left it open.
using WebSocketHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConnection>)>;

}  // namespace tavrel::server
