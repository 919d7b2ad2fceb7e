/*
 * Formats each record, hands it to the sinks, then either writes it at once or queues it in the
 * pending strings for one later flush. A direct write flushes the queue first, so output keeps the
 * order of the calls. Opening or closing a file and changing the scheduler flush too, so queued
 * text reaches the file it was meant for. logger() follows one process-wide pointer, which
 * LoggerInstallation sets and restores.
 */
#include "libs/util/logging.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "libs/util/paths.h"

namespace tavrel {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "UNKNOWN";
}

std::string format_log_line(LogLevel level, std::chrono::system_clock::time_point time,
                            std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // duration_cast truncates towards zero: 1 ms before 1970 gives 0 s and -1 ms, which the branch
  // below turns into -1 s and 999 ms.
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  if (millis < 0) {  // times before 1970 round towards the earlier second
    seconds -= std::chrono::seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}] [{}] {}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, log_level_name(level), message);
}

Logger::~Logger() { close_file(); }

void Logger::log(LogLevel level, std::string_view message) {
  std::string line = format_log_line(level, std::chrono::system_clock::now(), message);
  // Sinks get the line before its newline is added. They must not add or remove sinks, since
  // sinks_ is being walked.
  for (const auto& [id, sink] : sinks_) sink(level, message, line);
  line += '\n';
  if (!schedule_flush_ || level >= LogLevel::Error) {
    flush();
    write_out(line);
    return;
  }
  if (file_ != nullptr) pending_file_ += line;
  if (stderr_enabled_) pending_stderr_ += line;
  // One flush is requested per batch. flush() clears the flag, so the next queued record asks
  // again; a request that runs after a direct flush finds nothing pending.
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    schedule_flush_([this] { flush(); });
  }
}

void Logger::write_out(const std::string& text) {
  if (file_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }
  if (stderr_enabled_) std::fwrite(text.data(), 1, text.size(), stderr);
}

void Logger::flush() {
  flush_scheduled_ = false;
  if (!pending_file_.empty()) {
    if (file_ != nullptr) {
      std::fwrite(pending_file_.data(), 1, pending_file_.size(), file_);
      std::fflush(file_);
    }
    pending_file_.clear();
  }
  if (!pending_stderr_.empty()) {
    std::fwrite(pending_stderr_.data(), 1, pending_stderr_.size(), stderr);
    pending_stderr_.clear();
  }
}

void Logger::set_flush_scheduler(FlushScheduler schedule) {
  // Also clears flush_scheduled_, so the next queued record asks the new scheduler.
  flush();
  schedule_flush_ = std::move(schedule);
}

void Logger::open_file(const std::string& path) {
  // Opened before the earlier file is closed, so a failure leaves that one in use.
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot open the log file " + path);
  }
  close_file();
  file_ = file;
}

void Logger::close_file() {
  flush();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

int Logger::add_sink(Sink sink) {
  const int id = next_sink_id_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void Logger::remove_sink(int id) {
  std::erase_if(sinks_, [id](const auto& entry) { return entry.first == id; });
}

namespace {

Logger*& installed_logger() {
  static Logger* installed = nullptr;
  return installed;
}

}  // namespace

Logger& logger() {
  if (Logger* installed = installed_logger()) return *installed;
  static Logger fallback;
  return fallback;
}

// previous_ is read before the body replaces the pointer. Nested installations must end in reverse
// order, or a restore brings back the wrong logger.
LoggerInstallation::LoggerInstallation(Logger& log) : previous_(installed_logger()) { installed_logger() = &log; }

LoggerInstallation::~LoggerInstallation() { installed_logger() = previous_; }

void setup_logging(Logger& log) {
  log.open_file(getLogFilePath());
  log.debug("Testing logs");
}

}  // namespace tavrel
