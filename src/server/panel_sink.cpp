/*
 * Builds the messages a session sends its panel and writes them to the WebSocket one at a time. A
 * push fills the queue and calls start_writer(), which hands one message to the socket; written()
 * then clears the way and calls start_writer() again, so the queue drains without a loop or a
 * waiting caller. For a panel of patches, version_ and waiting_patch_ must change together with
 * the queue, because they decide whether the next state can leave as a patch. One timer watches
 * the write in progress and closes a panel that stalls.
 */
#include "server/panel_sink.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "libs/util/logging.h"
#include "libs/util/protocol/envelope.h"

namespace tavrel::server {

namespace asio = boost::asio;

// ------------------------------------------------------------ the queue

void LatestWinsQueue::push_state(MessageParts state) {
  // The flag is true exactly while a state is in items_, so the search finds one and the erase
  // needs no check for the end.
  if (state_waiting_) {
    auto older = std::find_if(items_.begin(), items_.end(), [](const Item& item) { return item.is_state; });
    items_.erase(older);
  }
  items_.push_back(Item{std::move(state), true});
  state_waiting_ = true;
}

void LatestWinsQueue::push(MessageParts message) { items_.push_back(Item{std::move(message), false}); }

std::optional<LatestWinsQueue::Item> LatestWinsQueue::take() {
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  // Once taken, a state can no longer be replaced, so the next one is queued beside it.
  if (item.is_state) state_waiting_ = false;
  return item;
}

std::size_t LatestWinsQueue::bytes() const {
  std::size_t n = 0;
  for (const Item& item : items_) n += item.parts.size();
  return n;
}

// ------------------------------------------------------------ the setting

std::chrono::milliseconds panel_stall_timeout_from_environment() {
  const char* value = std::getenv("TAVREL_PANEL_STALL_SECONDS");
  if (!value || !*value) return kDefaultPanelStallTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // Written as !(seconds > 0) so that NaN is refused too; the upper bound keeps out infinity and
  // keeps the milliseconds well within long long.
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
    logger().warning(std::string("Ignored TAVREL_PANEL_STALL_SECONDS, not a positive number of seconds: ") + value);
    return kDefaultPanelStallTimeout;
  }
  // A tiny setting must not become a zero timeout: 0.0004 s truncates to 0 ms and is raised to 1
  // ms.
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000.0)));
}

// ------------------------------------------------------------ the sink

namespace {

const auto kStatePrefix =
    std::make_shared<const std::string>(R"({"messageType": "state_update", "data": {"state": )");
const auto kStateSuffix = std::make_shared<const std::string>("}}");
const auto kPatchPrefix = std::make_shared<const std::string>(R"({"messageType": "state_patch", "data": )");
const auto kPatchSuffix = std::make_shared<const std::string>("}");

}  // namespace

PanelSink::PanelSink(std::shared_ptr<WebSocketConnection> ws, asio::any_io_executor executor, std::string session_id,
                     std::chrono::milliseconds stall_timeout, bool patches)
    : ws_(std::move(ws)),
      session_id_(std::move(session_id)),
      patches_(patches),
      stall_timeout_(stall_timeout),
      stall_timer_(executor) {}

bool PanelSink::open() const { return !stalled_ && !ws_->server_closed() && !ws_->client_disconnected(); }

void PanelSink::push_state(const StateTextPtr& state) {
  if (!open()) return;
  if (!patches_) {
    queue_full_state(state);
  } else {
    latest_ = state;
    const StatePatchPtr& patch = state->patch;
    // With version_ at 7, only a patch of base 7 fits. If a full state still waits, queueing a
    // patch would drop it and leave the panel without the base, so a newer full state takes its
    // place.
    if (!version_ || !patch || patch->base != *version_ || (queue_.state_waiting() && !waiting_patch_)) {
      queue_full_state(state);
    } else if (waiting_patch_) {
      // The queue drops the waiting patch when the new one goes in, so its changes have to be
      // carried over into the merged one.
      StatePatch merged = *waiting_patch_;
      merged.merge(*patch);
      queue_patch(merged);
    } else {
      queue_patch(*patch);
    }
  }
  start_writer();
}

void PanelSink::request_full_state() {
  if (!open() || !latest_) return;
  queue_full_state(latest_);
  start_writer();
}

void PanelSink::queue_full_state(const StateTextPtr& state) {
  MessageParts message;
  message.parts.reserve(state->pieces.size() + 2);
  message.parts.push_back(kStatePrefix);
  message.parts.insert(message.parts.end(), state->pieces.begin(), state->pieces.end());
  if (patches_) {
    // The version the panel's patches follow on from.
    message.parts.push_back(
        std::make_shared<const std::string>(", \"version\": " + std::to_string(state->version) + "}}"));
    // Set when queued, not when sent: later patches are compared with the end of the queue.
    version_ = state->version;
    waiting_patch_.reset();
  } else {
    message.parts.push_back(kStateSuffix);
  }
  queue_.push_state(std::move(message));
}

void PanelSink::queue_patch(const StatePatch& patch) {
  MessageParts message;
  message.parts.push_back(kPatchPrefix);
  patch.data_pieces(message.parts);
  message.parts.push_back(kPatchSuffix);
  queue_.push_state(std::move(message));
  version_ = patch.version;
  waiting_patch_ = patch;
}

void PanelSink::push(std::string_view message_type, std::string_view data_json) {
  if (!open()) return;
  queue_.push(MessageParts(protocol::envelope_text(message_type, data_json)));
  start_writer();
}

void PanelSink::start_writer() {
  // One write at a time; written() comes back here for whatever was queued meanwhile.
  if (writing_) return;
  if (!open()) {
    // Nothing more leaves for a panel that is gone.
    while (queue_.take()) {
    }
    return;
  }
  std::optional<LatestWinsQueue::Item> item = queue_.take();
  if (!item) return;
  // What is being written takes no more changes.
  if (item->is_state) waiting_patch_.reset();
  writing_ = true;
  writing_bytes_ = item->parts.size();
  write_started_ = std::chrono::steady_clock::now();
  watch_stall();
  // The socket's queue writes it on its own, so nobody who pushes waits for
  // the socket, and no pusher's cancellation cuts a message short.
  ws_->start_send(std::move(item->parts), [self = shared_from_this()](boost::system::error_code ec) {
    self->written(ec);
  });
}

void PanelSink::written(boost::system::error_code ec) {
  writing_ = false;
  writing_bytes_ = 0;
  if (!ec) {
    ++messages_sent_;
  } else {
    // A panel that went away mid-push costs the session nothing: the panel's
    // closing sequence saves and removes it.
    logger().debug("Could not push to the panel of session " + session_id_ + ": " + ec.message());
  }
  // Runs after a failure too: the next message is tried, or the queue is emptied if the panel is
  // gone.
  start_writer();
}

// The wait holds only a weak pointer, so a pending timer does not keep a finished sink alive.
void PanelSink::watch_stall() {
  if (stall_timer_armed_) return;
  stall_timer_armed_ = true;
  stall_timer_.expires_at(write_started_ + stall_timeout_);
  stall_timer_.async_wait([weak = std::weak_ptr<PanelSink>(shared_from_this())](boost::system::error_code ec) {
    if (ec) return;
    if (auto sink = weak.lock()) {
      sink->stall_timer_armed_ = false;
      sink->stall_time_up();
    }
  });
}

void PanelSink::stall_time_up() {
  // Idle: the next message arms it again.
  if (!writing_) return;
  // A panel that reads, however slowly, takes each message in the end; one
  // that has stopped never does.
  if (std::chrono::steady_clock::now() - write_started_ >= stall_timeout_) {
    on_stall();
  } else {
    // The timer may date from an earlier message. With 60 s, armed at 0, and a newer write begun
    // at 50, it fires at 60, finds 10 s elapsed and is set again for 110.
    watch_stall();
  }
}

void PanelSink::on_stall() {
  if (stalled_) return;
  // Set before the queue is emptied and the socket aborted, so open() is already false and no
  // later push can queue anything.
  stalled_ = true;
  logger().warning(fmt::format("Closed the panel of session {}: it has read nothing for {} s", session_id_,
                               static_cast<double>(stall_timeout_.count()) / 1000.0));
  while (queue_.take()) {
  }
  ws_->abort();
}

}  // namespace tavrel::server
