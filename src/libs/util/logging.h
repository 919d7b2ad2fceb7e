#pragma once
// The process logger. main builds it and installs it for the life of the
// process (a test may install its own); every record goes, at debug
// threshold, to standard error and (once setup_logging() ran on it) to
// ~/.tavrel/tavrel.log, one line each:
// "[YYYY-MM-DD HH:MM:SS,mmm] [LEVEL] message" in local time.
// Used from the event loop's thread only.
//
// The log holds what the user typed, so it is the user's alone (0600, made
// so on creation), and it is kept to a size: past kLogRotateBytes it moves to
// tavrel.log.1 (.1 to .2, ...), keeping kLogFilesKept old files.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

inline constexpr std::uintmax_t kLogRotateBytes = 10 * 1000 * 1000;
inline constexpr int kLogFilesKept = 3;
// What a log line holds of a peer's message at most.
inline constexpr std::size_t kLogMessageLimit = 4096;

// `text` whole when it holds at most `limit` bytes; else its first `limit`
// bytes (cut at a character's start) and " ... (N bytes in all)".
std::string capped_for_log(std::string_view text, std::size_t limit = kLogMessageLimit);

// Moves `path` to `path`.1, .1 to .2 and so on, dropping the one past `keep`.
// Missing files are skipped; failures are ignored (the log then grows).
void rotate_log_files(const std::string& path, int keep);

// Appends `text` to the log file `path` (made 0600 when absent), first
// rotating it when the text would take it past `rotate_bytes`. Throws
// std::system_error when it cannot be written.
void append_to_log_file(const std::string& path, std::string_view text, std::uintmax_t rotate_bytes = kLogRotateBytes,
                        int keep = kLogFilesKept);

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

  // Appends to `path` from now on (closing any earlier file); the file is
  // made 0600 when absent. Throws std::system_error when it cannot be opened.
  void open_file(const std::string& path);
  void close_file();
  // From now on the file moves aside (rotate_log_files) before a write
  // would take it past `bytes`; 0 never rotates.
  void set_rotation(std::uintmax_t bytes, int keep);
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
  void write_file(const std::string& text);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::uintmax_t file_size_ = 0;
  std::uintmax_t rotate_bytes_ = 0;
  int rotate_keep_ = 0;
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
