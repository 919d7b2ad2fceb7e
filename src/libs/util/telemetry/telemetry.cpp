/*
 * Records usage events and passes permitted ones to the analytics client. An event goes first to
 * the local log, whatever the user's choice; with telemetry allowed, its properties are then
 * scrubbed, given environment details and queued under unique_id. Settings are loaded lazily: the
 * accessors, setup, capture_event and start all pass through ensure_initialised, so whichever
 * comes first configures the client.
 */
#include "libs/util/telemetry/telemetry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json/string.hpp>

#include "libs/util/dotenv.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "libs/util/telemetry/pii.h"
#include "libs/util/telemetry/pii_regex.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace fs = std::filesystem;

std::string getTelemetryLogPath() { return (fs::path(getGlobalFolderPath()) / "telemetry.log").string(); }

PostHogLogger::PostHogLogger() = default;

// Setting initialised_ here keeps ensure_initialised from ever reading the environment. api_key_
// is declared before posthog_, so the key is copied before settings is moved from.
PostHogLogger::PostHogLogger(AnalyticsSettings settings, bool in_codespaces)
    : initialised_(true), in_codespaces_(in_codespaces), api_key_(settings.api_key), posthog_(std::move(settings)) {}

PostHogLogger::~PostHogLogger() = default;

void PostHogLogger::ensure_initialised() {
  if (initialised_) return;
  initialised_ = true;
  // Must come before the reads below, which take their values from the environment.
  load_dotenv_files();
  const char* codespaces = std::getenv("CODESPACES");
  in_codespaces_ = codespaces && std::string_view(codespaces) == "true";
  AnalyticsSettings settings = AnalyticsSettings::from_environment();
  api_key_ = settings.api_key;
  posthog_.configure(std::move(settings));
  if (api_key_.empty()) logger().debug("POSTHOG_API_KEY is not set: telemetry events stay in the local log");
}

const std::string& PostHogLogger::api_key() {
  ensure_initialised();
  return api_key_;
}

bool PostHogLogger::in_codespaces() {
  ensure_initialised();
  return in_codespaces_;
}

AnalyticsClient& PostHogLogger::posthog() {
  ensure_initialised();
  return posthog_;
}

void PostHogLogger::setup(std::optional<std::string> id, std::optional<bool> allow) {
  ensure_initialised();
  logger().debug("Setting unique_id as " + id.value_or("None"));
  // An empty id is treated like an absent one, so the client is not handed a blank id from here.
  unique_id = id && !id->empty() ? *id : "NO_UNIQUE_ID";
  allow_anonymous_telemetry = allow.value_or(true);
}

AsyncTaskTelemetryHook PostHogLogger::task_failure_reporter() {
  return [this](const std::string& event, boost::json::object properties) { capture_event(event, properties); };
}

void PostHogLogger::capture_event(std::string_view event_name, const boost::json::object& properties) {
  ensure_initialised();
  const std::string path = getTelemetryLogPath();
  // A step's parameters may hold a whole question: the local record holds
  // the first part of them and their length.
  append_to_log_file(path, capped_for_log(std::string(event_name) + ": " + to_json_text(properties)) + "\n" +
                               unique_id + "\n" + (allow_anonymous_telemetry ? "True" : "False") + "\n\n");
  // Opting out stops the sending only; the local record is already written.
  if (!allow_anonymous_telemetry) return;

  boost::json::value cleaned;
  try {
    cleaned = clean_pii_from_any(properties);
  } catch (const std::exception& e) {
    // Better no event than one that was not scrubbed.
    logger().warning(std::string("Telemetry event not sent, scrubbing failed: ") + e.what());
    return;
  }
  // Cleaning an object yields an object, so as_object cannot fail here.
  boost::json::object out = std::move(cleaned.as_object());
  if (in_codespaces_) out["codespaces"] = true;
  const fs::path version_file = fs::path(getServerFolderPath()) / "server_version.txt";
  if (fs::exists(version_file)) {
    std::ifstream in(version_file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + version_file.string());
    std::stringstream text;
    text << in.rdbuf();
    out["server_version"] = utf8_with_replacements(text.str());
  }
  posthog_.capture(unique_id, std::string(event_name), std::move(out));
}

void PostHogLogger::start(boost::asio::any_io_executor executor) {
  // Configures the client before its sender starts.
  ensure_initialised();
  posthog_.start(std::move(executor));
}

boost::asio::awaitable<void> PostHogLogger::shutdown(std::chrono::milliseconds limit) {
  co_await posthog_.shutdown(limit);
}

}  // namespace tavrel
