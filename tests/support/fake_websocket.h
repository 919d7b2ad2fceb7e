/*
 * Joins a test and the server code through two queues of text: `incoming_`, which `receive`
 * empties, and `sent`, which `send` fills. `wake_` is a timer used as a signal: it never expires
 * by itself, and whatever changes the state cancels it so that a waiting `receive` looks again.
 * `peer_gone_` and `closed_` record which side ended the connection and decide what later calls
 * do. There is no locking, so all use belongs on the executor's one thread.
 */
#pragma once
// An accepted WebSocket for tests, in memory: the test feeds the frames the
// peer sends (push), reads what the server sent (sent), and ends the
// connection from the peer's side (disconnect). A peer that stops reading:
// set `stuck`, and each send waits until it is cleared or the connection is
// aborted.
//
//   auto ws = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/ide/ws");
//   ws->push(R"({"messageType": "uniqueId", "data": {"uniqueId": "u"}})");
//   ... co_await wait_until([&] { return ws->sent.size() == 3; });

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "server/websocket_connection.h"

namespace tavrel::testing {

// Must be owned by a shared_ptr, as `start_send` calls shared_from_this.
class FakeWebSocket : public server::WebSocketConnection, public std::enable_shared_from_this<FakeWebSocket> {
 public:
  FakeWebSocket(boost::asio::any_io_executor executor, std::string path,
                std::map<std::string, std::string> params = {})
      : path_(std::move(path)), params_(std::move(params)), wake_(executor, boost::asio::steady_timer::time_point::max()) {}

  std::vector<std::string> sent;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  bool stuck = false;
  bool aborted = false;

  // Queues first and wakes second. With no `receive` waiting the cancel does nothing, and the
  // frame is found by the next call.
  void push(std::string frame) {
    incoming_.push_back(std::move(frame));
    wake_.cancel();
  }
  // Frames already pushed are still delivered: push a, push b, disconnect gives a, b, then
  // nullopt. Sends started afterwards fail at once.
  void disconnect() {
    peer_gone_ = true;
    wake_.cancel();
  }
  // The sent frames' message types, in order.
  std::vector<std::string> sent_types() const {
    // Each sent frame must be a JSON object with a string "messageType"; anything else throws.
    std::vector<std::string> out;
    for (const auto& s : sent) out.emplace_back(boost::json::parse(s).at("messageType").as_string());
    return out;
  }

  const std::string& path() const override { return path_; }
  std::optional<std::string> query_param(std::string_view name) const override {
    auto it = params_.find(std::string(name));
    if (it == params_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& remote_address() const override { return remote_; }

  // One call at a time: setting the expiry cancels a wait that is already pending.
  boost::asio::awaitable<std::optional<std::string>> receive() override {
    while (incoming_.empty() && !peer_gone_ && !closed_) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      // Cancelling is the normal way to wake, so as_tuple returns its error code as a value
      // instead of throwing it.
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Once the server side has closed or aborted, frames still queued are not delivered.
    if (!incoming_.empty() && !closed_) {
      std::string frame = std::move(incoming_.front());
      incoming_.pop_front();
      co_return frame;
    }
    // Set after a server-side close too, so `client_disconnected` is true once the reader has seen
    // the end.
    peer_gone_ = true;
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> send(std::string text) override {
    // A send begun after an abort fails here with broken_pipe; one already held by `stuck` gets
    // connection_aborted below.
    if (closed_ || peer_gone_) throw boost::system::system_error(boost::asio::error::broken_pipe, "send");
    if (stuck) {
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (stuck && !aborted) {
        poll.expires_after(std::chrono::milliseconds(1));
        co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (aborted) throw boost::system::system_error(boost::asio::error::connection_aborted, "send");
    }
    sent.push_back(std::move(text));
  }
  // In order with the other sends: each waits for the one before it.
  void start_send(server::MessageParts message, SendDone done) override {
    // Keeps the socket alive until `done` has been called, even if the test lets go of it. The
    // turn number is taken during this call, not when the coroutine first runs, so the order is
    // that of the calls.
    auto self = shared_from_this();
    boost::asio::co_spawn(
        wake_.get_executor(),
        [self, text = message.str(), done = std::move(done), turn = ++sends_started_]() mutable
        -> boost::asio::awaitable<void> {
          boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
          // Three calls get turns 1, 2 and 3. With none finished, 0 + 1 lets turn 1 through; turn
          // 2 waits until the count is 1.
          while (self->sends_finished_ + 1 != turn) {
            poll.expires_after(std::chrono::milliseconds(1));
            co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          boost::system::error_code ec;
          try {
            co_await self->send(std::move(text));
          } catch (const boost::system::system_error& e) {
            ec = e.code();
          }
          // Counted after a failure as well, or the turns behind it would wait forever.
          ++self->sends_finished_;
          done(ec);
        },
        boost::asio::detached);
  }
  // Leaves `close_code` empty, which lets a test tell an abort from a close. A later `close`
  // returns early and does not set it.
  void abort() override {
    aborted = true;
    peer_gone_ = true;
    closed_ = true;
    wake_.cancel();
  }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    // The first close wins: a second one leaves the code and reason as they were.
    if (closed_) co_return;
    closed_ = true;
    close_code = code;
    close_reason = std::move(reason);
    wake_.cancel();
    co_return;
  }
  bool client_disconnected() const override { return peer_gone_; }
  bool server_closed() const override { return closed_; }

 private:
  std::string path_;
  std::map<std::string, std::string> params_;
  std::string remote_ = "127.0.0.1:50000";
  std::deque<std::string> incoming_;
  boost::asio::steady_timer wake_;
  bool peer_gone_ = false;
  bool closed_ = false;
  std::uint64_t sends_started_ = 0;
  // Ended turns, failed ones included; equal to `sends_started_` when no started send is pending.
  std::uint64_t sends_finished_ = 0;
};

}  // namespace tavrel::testing
