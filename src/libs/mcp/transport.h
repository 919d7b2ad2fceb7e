#pragma once
// How JSON-RPC messages travel to one MCP server and back. A transport
// frames and carries messages; it does not know requests from responses (the
// session does). Sending only queues: the transport writes in order, one write
// at a time, from a task of its own, so a caller (or a cancelled caller) never
// waits on a slow server to say something.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace tavrel {
class TaskGroup;
}

namespace tavrel::mcp {

// Per connection, so one misbehaving server costs only its own connection.
struct TransportLimits {
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Lines that are not JSON-RPC messages within 10 seconds before the
  // connection is closed (as on the IDE's socket).
  std::size_t max_bad_messages = 500;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;

  // Connects (starts the child process); the transport's own tasks run in `group`.
  virtual boost::asio::awaitable<void> open(TaskGroup& group) = 0;
  // Queues one message.
  virtual void send(boost::json::value message) = 0;
  // The next message of the server; nullopt once the connection has ended
  // (end_reason() then says why). Messages that are not JSON are dropped
  // here, with a warning, up to the limit.
  virtual boost::asio::awaitable<std::optional<boost::json::value>> receive() = 0;
  // Ends the connection (stops the child process). Safe to call twice.
  virtual boost::asio::awaitable<void> close() = 0;
  // Why the connection ended, in the user's words; empty while it runs.
  virtual std::string end_reason() const = 0;
  // Whether the end was the server's doing (a crash, a closed stream) rather than close().
  virtual bool ended_by_server() const = 0;
  // Once the server tells which protocol version it speaks (HTTP sends it on every request).
  virtual void set_protocol_version(const std::string&) {}
};

}  // namespace tavrel::mcp
