/*
 * Reads the limits on a peer from the environment and counts its failing messages over a sliding
 * window. bad_message puts each failure through count and, at the first flood, logs it and closes
 * the socket. The flags for both states stay set once set.
 */
#include "server/peer_limits.h"

#include <cstdlib>

#include <fmt/format.h>

#include "libs/util/logging.h"

namespace tavrel::server {

namespace {

void read_count(const char* name, std::size_t& into) {
  const char* value = std::getenv(name);
  if (!value || !*value) return;
  try {
    std::size_t used = 0;
    const unsigned long long number = std::stoull(value, &used);
    // `used` shows trailing text: for "20x" it is 2 while the length is 3, so the default stays.
    if (used == std::string(value).size() && number > 0) {
      into = static_cast<std::size_t>(number);
      return;
    }
  } catch (const std::exception&) {
  }
  logger().warning(fmt::format("Ignored {}, not a positive number: {}", name, value));
}

}  // namespace

PeerLimits peer_limits_from_environment() {
  PeerLimits limits;
  read_count("TAVREL_BAD_MESSAGE_LIMIT", limits.bad_message_limit);
  read_count("TAVREL_MAX_QUEUED_INPUTS", limits.max_queued_inputs);
  return limits;
}

FloodGuard::FloodGuard(const PeerLimits& limits, std::string peer)
    : limit_(limits.bad_message_limit), window_(limits.bad_message_window), peer_(std::move(peer)) {}

bool FloodGuard::count(std::chrono::steady_clock::time_point now) {
  if (flooded_) return true;
  while (!times_.empty() && now - times_.front() > window_) times_.pop_front();
  times_.push_back(now);
  // The limit itself is still allowed: with 3, the fourth time within the window floods. From then
  // on the flag answers, so the times can go.
  flooded_ = times_.size() > limit_;
  if (flooded_) times_.clear();
  return flooded_;
}

boost::asio::awaitable<void> FloodGuard::bad_message(WebSocketConnection& ws, const std::string& session_id) {
  if (!count() || closed_) co_return;
  // Set before the wait below, so that another failure handled while the socket is closing returns
  // at once instead of closing it again.
  closed_ = true;
  const double seconds = std::chrono::duration<double>(window_).count();
  logger().warning(fmt::format("Closing the {} of session {}: more than {} of its messages failed within {:g} seconds",
                               peer_, session_id.empty() ? "(none)" : session_id, limit_, seconds));
  if (!ws.client_disconnected()) co_await ws.close(kClosePolicyViolation, "too many failing messages");
}

}  // namespace tavrel::server
