#pragma once
// Anonymous usage and error events. Every event is appended to the local
// telemetry log (~/.tavrel/telemetry.log); unless the user turned telemetry
// off, its properties are scrubbed of personal data and it is handed to the
// analytics client under the IDE's unique id. The server's one PostHogLogger
// is built in main and handed to the parts that send events.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "libs/util/async/task_group.h"
#include "libs/util/telemetry/telemetry_client.h"

namespace tavrel {

class PostHogLogger {
 public:
  // The analytics settings and CODESPACES are read from the environment on
  // first use, after loading ".env" files (see load_dotenv_files).
  PostHogLogger();
  // For tests: fixed settings, no environment.
  PostHogLogger(AnalyticsSettings settings, bool in_codespaces);
  ~PostHogLogger();
  PostHogLogger(const PostHogLogger&) = delete;
  PostHogLogger& operator=(const PostHogLogger&) = delete;

  std::string unique_id = "NO_UNIQUE_ID";
  bool allow_anonymous_telemetry = true;

  // Logs "Setting unique_id as <id>"; an empty or absent id gives
  // "NO_UNIQUE_ID", an absent flag gives true.
  void setup(std::optional<std::string> unique_id, std::optional<bool> allow_anonymous_telemetry);

  // Appends the event to the local log (failures to write it propagate),
  // then, if allowed, scrubs and queues it for sending. Never waits.
  void capture_event(std::string_view event_name, const boost::json::object& properties);

  // Where the root task group sends the events of failed background tasks:
  // to this object, from the start of the process (before setup they are
  // written to the local log under "NO_UNIQUE_ID"). It must outlive the group.
  AsyncTaskTelemetryHook task_failure_reporter();

  const std::string& api_key();
  bool in_codespaces();
  AnalyticsClient& posthog();

  // Starts sending in the background on the server's loop.
  void start(boost::asio::any_io_executor executor);
  // Final flush at shutdown, bounded by `limit`.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

 private:
  void ensure_initialised();

  bool initialised_ = false;
  bool in_codespaces_ = false;
  std::string api_key_;
  AnalyticsClient posthog_;
};

// ~/.tavrel/telemetry.log
std::string getTelemetryLogPath();

}  // namespace tavrel
