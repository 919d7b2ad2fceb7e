#pragma once
// The process logger. main builds it and installs it for the life of the
// process (a test may install its own); every record goes, at debug
// threshold, to standard error and (once setup_logging() ran on it) to
// ~/.tavrel/tavrel.log, one line each:
// "[YYYY-MM-DD HH:MM:SS,mmm] [LEVEL] message" in local time.
// Used from the event loop's thread only.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level);

// One formatted record, without the final newline.
std::string format_log_line(LogLevel level, std::chrono::system_clock::time_point time,
                            std::string_view message);

class Logger {
 public:
  // Observes every record (tests; a later in-app log view). Receives the level,
  // the bare message and the formatted line.
  using Sink = std::function<void(LogLevel, std::string_view message, std::string_view line)>;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view message) { log(LogLevel::Debug, message); }
  void info(std::string_view message) { log(LogLevel::Info, message); }
  void warning(std::string_view message) { log(LogLevel::Warning, message); }
  void error(std::string_view message) { log(LogLevel::Error, message); }
  void critical(std::string_view message) { log(LogLevel::Critical, message); }
  void log(LogLevel level, std::string_view message);

  // Appends to `path` from now on (closing any earlier file). Throws
  // std::system_error when the file cannot be opened.
  void open_file(const std::string& path);
  void close_file();
  void set_stderr_enabled(bool enabled) { stderr_enabled_ = enabled; }

  int add_sink(Sink sink);
  void remove_sink(int id);

  // While set, debug to warning records are kept in memory and written
  // together by a flush handed to `schedule` (the event loop posts it, so a
  // busy loop writes once per batch instead of twice per record); error and
  // critical records are written at once. Unset (the default): every record
  // is written at once. Unsetting flushes.
  using FlushScheduler = std::function<void(std::function<void()> flush)>;
  void set_flush_scheduler(FlushScheduler schedule);
  void flush();

 private:
  void write_out(const std::string& text);

  std::FILE* file_ = nullptr;
  bool stderr_enabled_ = true;
  FlushScheduler schedule_flush_;
  bool flush_scheduled_ = false;
  std::string pending_file_;
  std::string pending_stderr_;
  int next_sink_id_ = 0;
  std::vector<std::pair<int, Sink>> sinks_;
};

// The installed logger; before any is installed (or after), a fallback that
// writes to standard error only, so that nothing logged is ever lost.
Logger& logger();

// Makes `log` the process logger for the life of this object, then restores
// the one installed before.
class LoggerInstallation {
 public:
  explicit LoggerInstallation(Logger& log);
  ~LoggerInstallation();
  LoggerInstallation(const LoggerInstallation&) = delete;
  LoggerInstallation& operator=(const LoggerInstallation&) = delete;

 private:
  Logger* previous_;
};

// Creates the global folder, opens the log file on `log` for appending and
// writes the debug record "Testing logs".
void setup_logging(Logger& log);

}  // namespace tavrel
