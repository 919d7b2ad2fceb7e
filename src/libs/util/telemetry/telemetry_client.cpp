/*
 * Queues events in memory and posts them in JSON batches from one coroutine on the event loop.
 * capture appends to the queue and wakes the sender, which gathers a batch, sends it and counts it
 * as sent or dropped. The client and the coroutine share a State object, so the coroutine can
 * finish after the client is destroyed. That state has no lock, so callers must not run
 * concurrently with the sender. shutdown raises the stopping flag, lets the sender drain the
 * queue, and cancels it if the time limit passes.
 */
#include "libs/util/telemetry/telemetry_client.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "libs/util/async/event.h"
#include "libs/util/async/timeout.h"
#include "libs/util/http/http_client.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/logging.h"

namespace tavrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// With this token a cancelled timer wait returns its error code as a value instead of throwing, so
// cancelling a timer serves as an ordinary wake-up.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The timestamp is taken when the event is captured, so time spent in the queue does not shift it.
struct QueuedEvent {
  std::string distinct_id;
  std::string event;
  boost::json::object properties;
  std::string timestamp;
};

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part below one second: 1700000000123 ms since the epoch gives 123,
  // printed as ".123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The failure as text, empty on success. Never throws: awaitable_operators'
// || would wait for the other side instead of ending on an exception.
asio::awaitable<std::string> send_batch(http::HttpClient& client, http::Request request) {
  try {
    http::Response response = co_await client.request(std::move(request));
    // Only 2xx counts as delivered; a 302 or a 500 becomes "HTTP 302" or "HTTP 500" and the batch
    // is treated as failed.
    if (response.status < 200 || response.status >= 300) co_return "HTTP " + std::to_string(response.status);
    co_return std::string();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

// Building a std::string from the null that getenv returns for an unset name would be undefined
// behaviour, so unset and empty both come back as "".
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

AnalyticsSettings AnalyticsSettings::from_environment() {
  AnalyticsSettings s;
  s.api_key = env_or_empty("POSTHOG_API_KEY");
  // An empty POSTHOG_HOST keeps the default. Trailing slashes are then removed because the sender
  // appends "/batch/" to the host.
  if (std::string host = env_or_empty("POSTHOG_HOST"); !host.empty()) s.host = host;
  while (!s.host.empty() && s.host.back() == '/') s.host.pop_back();
  return s;
}

struct AnalyticsClient::State {
  AnalyticsSettings settings;  // as they were at start()
  // Running total of lost events: refused by a full queue, lost in a failed batch or discarded at
  // shutdown. It is never reset, unlike dropped_unreported, which returns to zero once the sender
  // has logged it.
  std::size_t dropped_total = 0;
  std::size_t sent_total = 0;
  std::deque<QueuedEvent> queue;
  std::size_t dropped_unreported = 0;
  // Timers live in the coroutine frames that wait on them, never here: this
  // state may outlive the event loop (the process-wide client does).
  asio::steady_timer* wake = nullptr;      // the sender's waits; cancelled to wake it
  Event* finished = nullptr;               // shutdown's wait; set when the sender ends
  asio::cancellation_signal cancel;
  bool started = false;
  // True from start() until the sender's completion handler runs; shutdown uses it to tell whether
  // there is a coroutine to wait for.
  bool running = false;
  bool stopping = false;
};

AnalyticsClient::AnalyticsClient(AnalyticsSettings settings)
    : settings_(std::move(settings)), state_(std::make_shared<State>()) {
  state_->settings = settings_;
}

AnalyticsClient::~AnalyticsClient() {
  // Set only while the sender's frame, hence the loop, is alive.
  if (state_->wake) {
    // The flag must be set before the wake-up, since the sender checks it when its wait returns
    // and would otherwise go back to waiting.
    state_->stopping = true;
    state_->wake->cancel();
  }
}

void AnalyticsClient::configure(AnalyticsSettings settings) {
  settings_ = std::move(settings);
  // The running sender holds a reference to the state's settings across its waits, so they are
  // frozen once started. enabled() and the queue limit follow the new settings at once.
  if (!state_->started) state_->settings = settings_;
}

std::size_t AnalyticsClient::queued() const { return state_->queue.size(); }
std::size_t AnalyticsClient::dropped() const { return state_->dropped_total; }
std::size_t AnalyticsClient::sent() const { return state_->sent_total; }

void AnalyticsClient::capture(std::string distinct_id, std::string event,
                              boost::json::object properties) noexcept {
  // Without a key nothing is queued. After stopping is set nothing more is accepted either, so the
  // queue can only shrink while it drains.
  if (!enabled() || state_->stopping) return;
  try {
    // The newest event is the one refused; those already queued keep their place. With max_queue
    // at 1000, the 1001st waiting event is dropped.
    if (state_->queue.size() >= settings_.max_queue) {
      ++state_->dropped_unreported;
      ++state_->dropped_total;
      return;
    }
    bool was_empty = state_->queue.empty();
    state_->queue.push_back(
        QueuedEvent{std::move(distinct_id), std::move(event), std::move(properties), utc_timestamp()});
    // An idle sender waits without a deadline only while the queue is empty, so the first event
    // has to wake it. Later ones do not, which lets a batch build up.
    if (was_empty && state_->wake) state_->wake->cancel();
  } catch (...) {
    ++state_->dropped_total;  // out of memory: the event is lost, the caller goes on
  }
}

void AnalyticsClient::start(asio::any_io_executor executor) {
  if (state_->started || !enabled()) return;
  state_->started = true;
  // Set before the coroutine is spawned, so a shutdown that comes before its first step still
  // waits for it.
  state_->running = true;
  auto state = state_;
  asio::co_spawn(executor, run_sender(state),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error) {
                   // Cleared before the event is set, so that shutdown sees the sender as ended
                   // when its wait returns.
                   state->running = false;
                   if (state->finished) state->finished->set();
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       // operation_aborted is the normal result of shutdown's cancellation and is
                       // not worth a warning.
                       if (e.code() != asio::error::operation_aborted)
                         logger().warning(std::string("Telemetry sender stopped: ") + e.what());
                     } catch (const std::exception& e) {
                       logger().warning(std::string("Telemetry sender stopped: ") + e.what());
                     } catch (...) {
                     }
                   }
                 }));
}

// Touches only `state`, which it shares: the client may be gone before the
// loop runs this coroutine's last steps.
asio::awaitable<void> AnalyticsClient::run_sender(std::shared_ptr<State> state) {
  const AnalyticsSettings& settings = state->settings;
  // No temporaries beside a co_await in one statement: g++ 12 mishandles them.
  auto executor = co_await asio::this_coro::executor;
  http::ClientOptions options;
  options.ca_file = settings.ca_file;
  http::HttpClient client(executor, options);
  asio::steady_timer wake(executor);
  state->wake = &wake;
  // Clears the shared pointer however the coroutine ends. Being declared after the timer, it is
  // destroyed first, so the pointer never refers to a dead timer.
  struct Forget {
    State& s;
    ~Forget() { s.wake = nullptr; }
  } forget{*state};
  auto wait = [&](asio::steady_timer::duration d) -> asio::awaitable<void> {
    wake.expires_after(d);
    co_await wake.async_wait(kTuple);
  };

  while (true) {
    if (state->dropped_unreported > 0) {
      logger().warning("Telemetry queue full: dropped " + std::to_string(state->dropped_unreported) + " events");
      state->dropped_unreported = 0;
    }
    if (state->queue.empty()) {
      // Stopping is honoured only once the queue is empty, so events already queued get their
      // attempt first.
      if (state->stopping) break;
      co_await wait(asio::steady_timer::duration::max());
      continue;
    }
    // With a batch size of 100 and 250 events queued, two full batches go out without waiting and
    // the last 50 wait for the flush interval. When stopping, a partial batch goes out at once.
    if (!state->stopping && state->queue.size() < settings.batch_size) {
      co_await wait(settings.flush_interval);  // gather a batch
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    }

    boost::json::array batch;
    std::size_t n = std::min(settings.batch_size, state->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      QueuedEvent& e = state->queue.front();
      batch.push_back(boost::json::object{{"event", e.event},
                                          {"distinct_id", e.distinct_id},
                                          {"properties", std::move(e.properties)},
                                          {"timestamp", e.timestamp}});
      // Events leave the queue before the request is made, so a failed batch is not sent again.
      state->queue.pop_front();
    }
    http::Request request;
    request.method = "POST";
    request.url = settings.host + "/batch/";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = to_json_text(boost::json::object{{"api_key", settings.api_key}, {"batch", std::move(batch)}});
    request.timeout = settings.request_timeout;

    asio::steady_timer limit(executor, settings.request_timeout);
    // Whichever side finishes first cancels the other. Index 1 means the timer won, index 0 holds
    // the text from send_batch, empty on success.
    auto outcome = co_await (send_batch(client, std::move(request)) || limit.async_wait(kTuple));
    std::string failure = outcome.index() == 1 ? "timed out" : std::get<0>(outcome);
    // Checked before the outcome is used, because a cancelled request also looks like a failure
    // and would be counted a second time below.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      state->dropped_total += n;  // cut off by shutdown's time limit
      logger().warning("Telemetry: dropped " + std::to_string(n) + " events at shutdown (sending timed out)");
      break;
    }
    if (failure.empty()) {
      state->sent_total += n;
    } else {
      state->dropped_total += n;
      logger().warning("Telemetry: could not send " + std::to_string(n) + " events (" + failure + ")");
      if (!state->stopping) co_await wait(settings.pause_after_failure);
      // Tested again after the pause, since shutdown may have begun during it.
      if (state->stopping && !state->queue.empty()) {
        // One failure at shutdown is enough: the endpoint is not answering.
        state->dropped_total += state->queue.size();
        logger().warning("Telemetry: dropped " + std::to_string(state->queue.size()) + " events at shutdown");
        state->queue.clear();
      }
    }
  }
}

asio::awaitable<void> AnalyticsClient::shutdown(std::chrono::milliseconds limit) {
  auto state = state_;
  state->stopping = true;
  // Covers both a sender that never started and one that has already ended; nothing will read the
  // queue again, so what is left is counted as dropped.
  if (!state->running) {
    if (!state->queue.empty()) {
      state->dropped_total += state->queue.size();
      logger().warning("Telemetry: dropped " + std::to_string(state->queue.size()) + " unsent events at shutdown");
      state->queue.clear();
    }
    co_return;
  }
  // Cuts short an idle wait, a batch wait or a pause after a failure. If the coroutine has not run
  // yet there is no timer, and it finds the stopping flag on its first pass.
  if (state->wake) state->wake->cancel();
  Event finished(co_await asio::this_coro::executor);
  state->finished = &finished;
  struct Forget {
    State& s;
    ~Forget() { s.finished = nullptr; }
  } forget{*state};
  const bool ended = co_await within(limit, finished.wait());
  if (!ended && state->running) {
    // The time limit has passed, so the request in progress is cancelled. The second wait keeps
    // the local event alive until the completion handler has set it; only then is the remaining
    // queue counted.
    state->cancel.emit(asio::cancellation_type::terminal);
    co_await finished.wait();
    if (!state->queue.empty()) {
      state->dropped_total += state->queue.size();
      logger().warning("Telemetry: dropped " + std::to_string(state->queue.size()) + " unsent events at shutdown");
      state->queue.clear();
    }
  }
}

}  // namespace tavrel
