// Line framing of the stdio transport.

#include "libs/mcp/line_transport.h"

#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "libs/util/async/async_task.h"
#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"

namespace tavrel::mcp {
namespace asio = boost::asio;
namespace json = boost::json;

// Carries JSON messages, one per line, over two descriptors. send() only queues a line, which the
// writer task started by open() puts on the output, while receive() reads and parses on the
// caller's own coroutine. Both directions share the end reason: the first call of end() fixes it,
// and from then on send() drops messages and receive() returns nothing. The read buffer has one
// byte more than the limit, for the newline: with a limit of 100, a 100-byte message still fits.
LineTransport::LineTransport(asio::any_io_executor executor, int read_fd, int write_fd, std::string server,
                             TransportLimits limits)
    : executor_(executor),
      in_(executor, read_fd),
      out_(executor, write_fd),
      server_(std::move(server)),
      limits_(limits),
      buffer_(limits.max_message_bytes + 1),
      queued_(executor),
      drained_(executor) {
  drained_.set();
}

LineTransport::~LineTransport() = default;

asio::awaitable<void> LineTransport::open(TaskGroup& group) {
  if (writing_started_) co_return;
  writing_started_ = true;
  // The task gets its own shared pointer, so the transport outlives the writer. It is passed as a
  // parameter because a coroutine copies its parameters into its frame, while lambda captures
  // would die with the temporary lambda.
  auto self = std::static_pointer_cast<LineTransport>(shared_from_this());
  create_async_task(
      group, [](std::shared_ptr<LineTransport> t) -> asio::awaitable<void> { co_await t->write_loop(); }(self),
      {}, "mcp " + server_ + " writer");
  co_return;
}

void LineTransport::send(json::value message) {
  if (!end_reason_.empty()) return;
  std::string line = json::serialize(message);  // never holds a raw newline: JSON escapes them
  line += '\n';
  queue_.push_back(std::move(line));
  drained_.reset();
  queued_.set();
}

// Drained is set only here at the top, after the last write has finished, so close() also waits
// for a line already taken off the queue.
asio::awaitable<void> LineTransport::write_loop() {
  while (end_reason_.empty()) {
    if (queue_.empty()) {
      drained_.set();
      queued_.reset();
      co_await queued_.wait();
      continue;
    }
    // Moved into a local because end() may clear the queue while the write is still pending on
    // these bytes.
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    auto [ec, n] = co_await asio::async_write(out_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (end_reason_.empty()) end(describe_server_end("its input was closed"), true);
      co_return;
    }
  }
}

void LineTransport::end(std::string reason, bool by_server) {
  if (!end_reason_.empty()) return;
  // Set before the descriptors are closed: the aborted read or write then finds a reason and
  // doesn't report a failure of its own. Setting both events wakes the writer and a waiting
  // close().
  end_reason_ = std::move(reason);
  ended_by_server_ = by_server;
  queue_.clear();
  queued_.set();
  drained_.set();
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
}

asio::awaitable<std::optional<json::value>> LineTransport::receive() {
  while (end_reason_.empty()) {
    auto [ec, n] = co_await asio::async_read_until(in_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::not_found) {
      end("it sent a message larger than " + std::to_string(limits_.max_message_bytes) + " bytes", true);
      break;
    }
    if (ec) {
      if (end_reason_.empty()) {
        // Aborted without end() having run means the operation itself was cancelled, so it goes to
        // the caller as an exception and isn't blamed on the server.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        end(describe_server_end(ec == asio::error::eof ? "it closed its output" : "reading from it failed: " + ec.message()), true);
      }
      break;
    }
    // n counts up to and including the newline; the buffer may already hold part of the next line,
    // which stays for the next round.
    std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
    buffer_.consume(n);
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    boost::system::error_code parse_error;
    json::value message = json::parse(line, parse_error);
    if (!parse_error && (message.is_object() || message.is_array())) co_return message;

    const auto now = std::chrono::steady_clock::now();
    // A fixed window, restarted by the first bad line that comes more than 10 seconds after its
    // start. With a limit of 5, the sixth bad line in one window ends the connection. Blank lines
    // don't count.
    if (now - bad_window_start_ > std::chrono::seconds(10)) {
      bad_window_start_ = now;
      bad_messages_ = 0;
    }
    if (++bad_messages_ > limits_.max_bad_messages) {
      end("it sent more than " + std::to_string(limits_.max_bad_messages) + " lines that are not JSON-RPC messages within 10 seconds", true);
      break;
    }
    logger().warning("MCP server \"" + server_ + "\" wrote a line that is not a JSON-RPC message (" +
                     std::to_string(line.size()) + " bytes); it is ignored");
  }
  co_return std::nullopt;
}

asio::awaitable<void> LineTransport::close() {
  // What was sent before closing (a last cancellation) still goes out, unless the server stopped reading.
  if (end_reason_.empty() && writing_started_) co_await within(std::chrono::seconds(1), drained_.wait());
  end("the connection was closed", false);
  co_return;
}

}  // namespace tavrel::mcp
