#pragma once
// What a session sends its panel, and how it leaves. A panel can only show
// the latest state, so states are not queued: at most one is being written
// and one waits, and a newer state takes the waiting one's place. A push
// hands its state over and returns; the writer sends in the background, so
// neither a fast model nor a slow panel holds up the step that streams. A
// panel that takes nothing for the stall time is closed.
//
// A panel that asked for patches gets the full state once (with its
// version), then state_patch messages; patches that wait are merged into
// one, so a slow panel holds at most one of them too. A patch that does not
// follow what the panel was sent becomes a full state.
// Used from the event loop's thread only.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/state_text.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

// The messages waiting for the panel, in the order they are to leave. Only
// one state waits at a time: a newer one drops it and goes to the end, so
// every other message keeps its place between the states the panel gets.
class LatestWinsQueue {
 public:
  struct Item {
    MessageParts parts;
    bool is_state = false;
  };

  void push_state(MessageParts state);
  void push(MessageParts message);
  // The next message to write, or nothing.
  std::optional<Item> take();

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  bool state_waiting() const { return state_waiting_; }
  // Bytes of the waiting messages.
  std::size_t bytes() const;
  // The waiting messages, in order, for inspection.
  const std::deque<Item>& items() const { return items_; }

 private:
  std::deque<Item> items_;
  bool state_waiting_ = false;
};

// The default time a panel may take nothing before it is closed.
inline constexpr std::chrono::milliseconds kDefaultPanelStallTimeout{60000};

// The setting TAVREL_PANEL_STALL_SECONDS (seconds, fractions allowed), or the
// default; a value that is not a positive number is logged and ignored.
std::chrono::milliseconds panel_stall_timeout_from_environment();

class PanelSink : public std::enable_shared_from_this<PanelSink> {
 public:
  PanelSink(std::shared_ptr<WebSocketConnection> ws, boost::asio::any_io_executor executor,
            std::string session_id, std::chrono::milliseconds stall_timeout = kDefaultPanelStallTimeout,
            bool patches = false);
  PanelSink(const PanelSink&) = delete;
  PanelSink& operator=(const PanelSink&) = delete;

  const std::shared_ptr<WebSocketConnection>& websocket() const { return ws_; }

  // Hands the state over as a state_update; a newer one replaces it while it
  // waits. Returns at once.
  void push_state(const StateTextPtr& state);
  // The panel saw a gap in the patches: the latest state goes whole.
  void request_full_state();
  bool patches() const { return patches_; }
  // Any other message: it is sent, in order with the states around it.
  void push(std::string_view message_type, std::string_view data_json);

  // The panel took nothing for the stall time and was closed.
  bool stalled() const { return stalled_; }
  // Nothing waits and nothing is being written.
  bool idle() const { return !writing_ && queue_.empty(); }
  // Bytes held for the panel: the message being written and those waiting.
  std::size_t held_bytes() const { return writing_bytes_ + queue_.bytes(); }
  // Messages written to the socket so far.
  std::size_t messages_sent() const { return messages_sent_; }

 private:
  // False when the panel is gone or going: the message is dropped.
  bool open() const;
  // Hands the next waiting message to the socket, if none is being written.
  void start_writer();
  void written(boost::system::error_code ec);
  // One timer for the whole life of the sink rather than one per message: it
  // runs out at the stall time after the start of the message being written.
  void watch_stall();
  void stall_time_up();
  void on_stall();

  void queue_full_state(const StateTextPtr& state);
  void queue_patch(const StatePatch& patch);

  std::shared_ptr<WebSocketConnection> ws_;
  std::string session_id_;
  bool patches_ = false;
  // For a panel of patches: the latest state, the version of the last state
  // or patch handed to the queue, and the patch that waits in it, if one does.
  StateTextPtr latest_;
  std::optional<std::uint64_t> version_;
  std::optional<StatePatch> waiting_patch_;
  std::chrono::milliseconds stall_timeout_;
  boost::asio::steady_timer stall_timer_;
  bool stall_timer_armed_ = false;
  std::chrono::steady_clock::time_point write_started_;
  LatestWinsQueue queue_;
  bool writing_ = false;
  std::size_t writing_bytes_ = 0;
  std::size_t messages_sent_ = 0;
  bool stalled_ = false;
};

}  // namespace tavrel::server
