#include "server/panel_sink.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "libs/util/logging.h"
#include "libs/util/protocol/envelope.h"

namespace tavrel::server {

namespace asio = boost::asio;

// ------------------------------------------------------------ the queue

void LatestWinsQueue::push_state(MessageParts state) {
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
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
    logger().warning(std::string("Ignored TAVREL_PANEL_STALL_SECONDS, not a positive number of seconds: ") + value);
    return kDefaultPanelStallTimeout;
  }
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000.0)));
}

// ------------------------------------------------------------ the sink

namespace {

const auto kStatePrefix =
    std::make_shared<const std::string>(R"({"messageType": "state_update", "data": {"state": )");
const auto kStateSuffix = std::make_shared<const std::string>("}}");

}  // namespace

PanelSink::PanelSink(std::shared_ptr<WebSocketConnection> ws, asio::any_io_executor executor, std::string session_id,
                     std::chrono::milliseconds stall_timeout)
    : ws_(std::move(ws)),
      executor_(executor),
      session_id_(std::move(session_id)),
      stall_timeout_(stall_timeout),
      stall_timer_(executor) {}

bool PanelSink::open() const { return !stalled_ && !ws_->server_closed() && !ws_->client_disconnected(); }

void PanelSink::push_state(const StateTextPtr& state) {
  if (!open()) return;
  MessageParts message;
  message.parts.reserve(state->pieces.size() + 2);
  message.parts.push_back(kStatePrefix);
  message.parts.insert(message.parts.end(), state->pieces.begin(), state->pieces.end());
  message.parts.push_back(kStateSuffix);
  queue_.push_state(std::move(message));
  start_writer();
}

void PanelSink::push(std::string_view message_type, std::string_view data_json) {
  if (!open()) return;
  queue_.push(MessageParts(protocol::envelope_text(message_type, data_json)));
  start_writer();
}

void PanelSink::start_writer() {
  if (writing_) return;
  writing_ = true;
  // On its own, so that nobody who pushes waits for the socket, and a
  // pusher's cancellation never cuts a message short.
  asio::co_spawn(executor_, write_all(shared_from_this()), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      logger().debug(std::string("The panel's writer stopped: ") + error.what());
    }
  });
}

asio::awaitable<void> PanelSink::write_all(std::shared_ptr<PanelSink> self) {
  struct Done {
    PanelSink& sink;
    ~Done() {
      sink.writing_ = false;
      sink.writing_bytes_ = 0;
    }
  } done{*self};
  while (self->open()) {
    std::optional<LatestWinsQueue::Item> item = self->queue_.take();
    if (!item) break;
    self->writing_bytes_ = item->parts.size();
    // Armed per message: a panel that reads, however slowly, takes each
    // message in the end; one that has stopped never does.
    self->stall_timer_.expires_after(self->stall_timeout_);
    self->stall_timer_.async_wait([weak = std::weak_ptr<PanelSink>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto sink = weak.lock(); sink && sink->writing_) sink->on_stall();
    });
    try {
      co_await self->ws_->send_parts(std::move(item->parts));
      ++self->messages_sent_;
    } catch (const boost::system::system_error& e) {
      // A panel that went away mid-push costs the session nothing: the
      // panel's closing sequence saves and removes it.
      logger().debug("Could not push to the panel of session " + self->session_id_ + ": " + e.what());
    }
    self->stall_timer_.cancel();
    self->writing_bytes_ = 0;
  }
  // Nothing more leaves for a panel that is gone.
  if (!self->open()) {
    while (self->queue_.take()) {
    }
  }
}

void PanelSink::on_stall() {
  if (stalled_) return;
  stalled_ = true;
  logger().warning(fmt::format("Closed the panel of session {}: it has read nothing for {} s", session_id_,
                               static_cast<double>(stall_timeout_.count()) / 1000.0));
  while (queue_.take()) {
  }
  ws_->abort();
}

}  // namespace tavrel::server
