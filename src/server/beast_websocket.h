#pragma once
// The server's WebSocket on Beast, with its write queue, and what the
// listener shares with it. Beast's headers are costly to compile: only the
// two files that serve connections include this one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "libs/util/async/event.h"
#include "server/application.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::string_view kServerName = "tavrel";

// Errors that only mean the peer went away or the server ended the connection.
bool is_disconnect(const boost::system::error_code& ec);

// Logs the failure of a detached coroutine, unless it was cancelled.
void log_escaped(std::string_view what, const std::exception_ptr& e);

// The TCP stream under the server's WebSockets. Its teardown, which ends
// the TCP connection once the closing handshake is complete, closes the
// socket at once: the server closes first, as it should, and many peers wait
// for it to, whereas Beast's own teardown waited for the peer to end the
// stream, holding every closing connection (and a stopping server) until
// its time limit.
class ServerTcpStream : public boost::beast::tcp_stream {
 public:
  explicit ServerTcpStream(boost::beast::tcp_stream&& stream) : boost::beast::tcp_stream(std::move(stream)) {}
};

void close_after_handshake(ServerTcpStream& stream, boost::system::error_code& ec);

// Writes everything, as asio's transfer_all does, but lets a single system
// call take as much as the socket will: asio's own condition hands the socket
// at most 64 KiB a call, which cut a 150 KB state into three sends, each with
// a trip through the event loop.
struct TransferAllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{64} << 20;
  }
};

// Found through argument-dependent lookup by asio's async_write on this
// stream, which Beast's websocket stream writes its frames with; preferred to
// asio's own as more specialized. Should asio stop looking it up, writes only
// go back to 64 KiB a call.
template <typename ConstBufferSequence, typename ConstBufferIterator, typename WriteHandler>
void start_write_op(ServerTcpStream& stream, const ConstBufferSequence& buffers, const ConstBufferIterator&,
                    boost::asio::detail::transfer_all_t&, WriteHandler& handler) {
  TransferAllAtOnce condition;
  boost::asio::detail::write_op<ServerTcpStream, ConstBufferSequence, ConstBufferIterator, TransferAllAtOnce,
                                WriteHandler>(stream, buffers, condition, handler)(boost::system::error_code(), 0, 1);
}

// Found by Beast's websocket stream through argument-dependent lookup.
inline void teardown(boost::beast::role_type, ServerTcpStream& stream, boost::system::error_code& ec) {
  close_after_handshake(stream, ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ServerTcpStream& stream, TeardownHandler&& handler) {
  boost::system::error_code ec;
  close_after_handshake(stream, ec);
  boost::asio::post(stream.get_executor(), boost::asio::append(std::forward<TeardownHandler>(handler), ec));
}

// A live connection, as the shutdown sees it.
struct Tracked {
  virtual ~Tracked() = default;
  virtual void stop() = 0;         // end as soon as it is polite
  virtual void force_close() = 0;  // end now
};

class BeastWebSocket final : public WebSocketConnection,
                             public Tracked,
                             public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(boost::beast::tcp_stream stream, RequestTarget target, std::string remote)
      : ws_(ServerTcpStream(std::move(stream))), target_(std::move(target)), remote_(std::move(remote)) {}

  boost::beast::websocket::stream<ServerTcpStream>& stream() { return ws_; }

  const std::string& path() const override { return target_.path; }
  std::optional<std::string> query_param(std::string_view name) const override { return target_.param(name); }
  const std::string& remote_address() const override { return remote_; }
  bool client_disconnected() const override { return client_disconnected_; }
  bool server_closed() const override { return server_closed_; }

  boost::asio::awaitable<std::optional<std::string>> receive() override;
  std::size_t read_buffer_capacity() const override { return read_buffer_.capacity(); }
  void set_kept_read_buffer(std::size_t bytes) { kept_read_buffer_ = bytes; }
  boost::asio::awaitable<void> send(std::string text) override;
  boost::asio::awaitable<void> send_parts(MessageParts message) override;
  void start_send(MessageParts message, SendDone done) override;
  void abort() override { force_close(); }
  bool timed_out() const override { return timed_out_; }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) override;

  void stop() override;
  void force_close() override;

 private:
  struct Pending {
    explicit Pending(const boost::asio::any_io_executor& ex) : done(ex) {}
    Event done;
    boost::system::error_code ec;
    bool finished = false;
  };
  struct Outgoing {
    MessageParts message;
    std::optional<boost::beast::websocket::close_reason> close;
    SendDone done;
  };

  // No close is under way and the peer is there.
  bool takes_messages() const { return !server_closed_ && !client_disconnected_ && !close_requested_; }
  // Queues an item for a task that waits on the returned wake-up.
  std::shared_ptr<Pending> enqueue_waited(MessageParts message,
                                          std::optional<boost::beast::websocket::close_reason> close,
                                          const boost::asio::any_io_executor& ex);
  void enqueue(Outgoing item);
  // Ends early, without throwing, when the waiting task is cancelled; the
  // caller tells by `finished`.
  static boost::asio::awaitable<void> wait(Pending& pending);
  // Starts the front item's write, or finishes items that cannot be written,
  // until one is in flight or the queue is empty. Handlers, not a coroutine:
  // the write of the next message starts in the completion of the last, and
  // no sender's cancellation can cut a write short.
  void write_next();
  void written(boost::system::error_code ec);
  // Holds the connection while a write is in flight. Destroyed without
  // having run, because the event loop went away first, it drops the queue:
  // a sender's callback may own whoever owns this connection.
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<BeastWebSocket> self) : self_(std::move(self)) {}
    InFlight(InFlight&&) noexcept = default;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (self_) self_->queue_.clear();
    }
    std::shared_ptr<BeastWebSocket> take() { return std::move(self_); }

   private:
    std::shared_ptr<BeastWebSocket> self_;
  };
  // One large message must not cost an idle connection its size for ever.
  void release_large_buffer();

  boost::beast::websocket::stream<ServerTcpStream> ws_;
  std::size_t kept_read_buffer_ = 64 * 1024;
  RequestTarget target_;
  std::string remote_;
  boost::beast::flat_buffer read_buffer_;
  // The short parts of the message being written, joined (see gather).
  std::string staging_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_done_ = false;
  bool server_closed_ = false;
  bool client_disconnected_ = false;
  bool timed_out_ = false;
};

}  // namespace tavrel::server
