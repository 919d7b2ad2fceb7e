#pragma once
// How much one peer (an IDE connection, a panel) may cost the server:
// settings of the server, and the guard that closes a peer whose messages
// keep failing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/websocket_connection.h"

namespace tavrel::server {

struct PeerLimits {
  // More bad messages than this from one peer within bad_message_window
  // close it (TAVREL_BAD_MESSAGE_LIMIT).
  std::size_t bad_message_limit = 500;
  std::chrono::steady_clock::duration bad_message_window = std::chrono::seconds(10);
  // How many main inputs may wait to run in a session
  // (TAVREL_MAX_QUEUED_INPUTS); one more is refused.
  std::size_t max_queued_inputs = 20;
};

// The limits with the settings of the environment; a value that is not a
// positive number is ignored with a warning.
PeerLimits peer_limits_from_environment();

// Counts one peer's bad messages (messages whose handling failed) over a
// sliding window. The one that makes a flood closes the peer's socket with
// 1008, once, after a warning naming the peer; the peer's later messages are
// not to be handled (closed()).
class FloodGuard {
 public:
  // `peer`: how the log names it ("IDE connection", "panel").
  FloodGuard(const PeerLimits& limits, std::string peer);

  // Counts one bad message at `now`; true when they now flood.
  bool count(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Counts one and, when that makes a flood, closes `ws`.
  boost::asio::awaitable<void> bad_message(WebSocketConnection& ws, const std::string& session_id);
  bool closed() const { return closed_; }

 private:
  std::size_t limit_;
  std::chrono::steady_clock::duration window_;
  std::string peer_;
  std::deque<std::chrono::steady_clock::time_point> times_;
  bool flooded_ = false;
  bool closed_ = false;
};

}  // namespace tavrel::server
