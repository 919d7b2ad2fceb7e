#pragma once
// Our PostHog client: events are queued and sent in batches to the
// endpoint's batch capture API by a background task on the event loop.
// capture() never blocks and never fails; a full queue drops events (counted
// in the log); a failed batch is dropped and sending pauses for a while
// instead of retrying; shutdown() sends what is left within a time limit.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace tavrel {

struct AnalyticsSettings {
  // Without a key nothing is sent.
  std::string api_key;
  std::string host = "https://us.i.posthog.com";
  std::size_t max_queue = 1000;
  std::size_t batch_size = 100;
  std::chrono::milliseconds flush_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds pause_after_failure{std::chrono::seconds(30)};
  std::string ca_file;  // empty: the system's trust store

  // POSTHOG_API_KEY and POSTHOG_HOST (read as they are when called).
  static AnalyticsSettings from_environment();
};

class AnalyticsClient {
 public:
  explicit AnalyticsClient(AnalyticsSettings settings = {});
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  bool enabled() const { return !settings_.api_key.empty(); }
  const AnalyticsSettings& settings() const { return settings_; }
  void configure(AnalyticsSettings settings);

  // Queues one event; returns at once.
  void capture(std::string distinct_id, std::string event, boost::json::object properties) noexcept;

  // Starts the background sender on `executor` (once).
  void start(boost::asio::any_io_executor executor);
  // Sends what is queued, waiting at most `limit`; then stops the sender.
  // Events still unsent after the limit are dropped and counted in the log.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

  std::size_t queued() const;
  std::size_t dropped() const;
  std::size_t sent() const;

 private:
  struct State;
  static boost::asio::awaitable<void> run_sender(std::shared_ptr<State> state);

  AnalyticsSettings settings_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel
