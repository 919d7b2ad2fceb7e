#pragma once
// The client's network side: WebSocket connections to the server on the
// loop-back address, and the server's health check. The only file that sees
// the HTTP library.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrel::client {

// Nothing answers on the port, or it is not our server.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next text message; empty once the connection is over.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
  // Queues a message; messages leave in call order, one write at a time. A
  // message for a closed connection is dropped.
  virtual void send(std::string text) = 0;
  // Sends what is queued, then the close frame, and waits (bounded) for the
  // server's answer.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual bool is_open() const = 0;
  // The reason the server gave in its close frame ("This session was opened
  // again in another window."); empty when it gave none or has not closed.
  virtual std::string close_reason() const = 0;
};

// Opens ws://127.0.0.1:port + target; throws ConnectError with a message for
// the user.
boost::asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(std::uint16_t port, std::string target);

// True when anything accepts a connection on 127.0.0.1:port.
boost::asio::awaitable<bool> port_is_open(std::uint16_t port);

// True when GET /health answers {"status": "ok"} within a second.
boost::asio::awaitable<bool> server_is_healthy(std::uint16_t port);

// A context item the server's index found.
struct ContextHit {
  std::string id;  // "provider-item", as select_context_item takes it
  std::string name;
  std::string description;
};

struct ContextSearch {
  enum class Outcome { Found, NoRoute, Failed };
  Outcome outcome = Outcome::Failed;
  std::vector<ContextHit> hits;  // best first
  std::string error;             // Failed: why, for the user
};

// GET /context/search?q=TEXT&limit=N[&session_id=ID] on the server's port:
// the session's own index is searched. NoRoute: the server has no such route
// (404).
boost::asio::awaitable<ContextSearch> search_context(std::uint16_t port, std::string text, std::size_t limit,
                                                     std::string session_id = {});

// The hits of the route's answer {"hits": [{"id", "name", "description"}]};
// hits without an id are left out. Throws std::runtime_error when the answer
// is not of that form.
std::vector<ContextHit> read_context_hits(std::string_view body);

}  // namespace tavrel::client
