/*
 * Formats messages into time-stamped lines and delivers them to sinks, a log file and stderr. With
 * a flush scheduler, lines below Error gather in buffers that one scheduled flush writes out;
 * otherwise they are written at once. The logger's file output passes through one function, which
 * rotates the file by size first. A separate function appends text to a file without a logger, and
 * an installation object chooses which logger the rest of the program gets.
 */
#include "libs/util/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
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
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  // The casts truncate towards zero: 1 ms before the epoch gives 0 s and -1 ms, which becomes -1 s
  // and 999 ms.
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

// The limit counts bytes of the kept text; the note added after it comes on top. With a limit of
// 2, "aé" (3 bytes) would be cut inside "é", so the cut moves back to 1 and only "a" is kept.
std::string capped_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Not inside a UTF-8 sequence: back to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} bytes in all)", text.substr(0, cut), text.size());
}

// With keep = 3, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and the file itself ".1".
// Going from the highest number down keeps a rename from overwriting a file not yet moved. Errors
// are ignored because some numbers may not exist yet.
void rotate_log_files(const std::string& path, int keep) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (keep <= 0) {
    fs::remove(path, ignored);
    return;
  }
  fs::remove(path + "." + std::to_string(keep), ignored);
  for (int i = keep - 1; i >= 1; --i) {
    fs::rename(path + "." + std::to_string(i), path + "." + std::to_string(i + 1), ignored);
  }
  fs::rename(path, path + ".1", ignored);
}

namespace {

int open_log_descriptor(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even when several processes have it
  // open. A newly created file is accessible to its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open the log file " + path);
  return fd;
}

std::uintmax_t descriptor_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

}  // namespace

void append_to_log_file(const std::string& path, std::string_view text, std::uintmax_t rotate_bytes, int keep) {
  // Rotation comes before the write, so a text is not split between two files: with a limit of
  // 100, a 90-byte file and 20 new bytes rotate first. An empty file is left in place, so a text
  // above the limit still gets written. A limit of 0 turns rotation off.
  if (rotate_bytes > 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) + text.size() > rotate_bytes) {
      rotate_log_files(path, keep);
    }
  }
  const int fd = open_log_descriptor(path);
  // write() may take only part of the text, so the rest is offered again; an interrupted call is
  // repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Cannot write " + path);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

Logger::~Logger() { close_file(); }

// Sinks get the line without its final newline, before any output is made.
void Logger::log(LogLevel level, std::string_view message) {
  std::string line = format_log_line(level, std::chrono::system_clock::now(), message);
  for (const auto& [id, sink] : sinks_) sink(level, message, line);
  line += '\n';
  // Flushing first keeps earlier buffered lines ahead of this one; errors do not wait for the
  // scheduler.
  if (!schedule_flush_ || level >= LogLevel::Error) {
    flush();
    write_out(line);
    return;
  }
  if (file_ != nullptr) pending_file_ += line;
  if (stderr_enabled_) pending_stderr_ += line;
  // One scheduled flush serves all lines buffered until it runs. The callback holds a bare pointer
  // to this logger, which must therefore still exist when it is called.
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    schedule_flush_([this] { flush(); });
  }
}

void Logger::write_file(const std::string& text) {
  if (file_ != nullptr && rotate_bytes_ > 0 && file_size_ > 0 && file_size_ + text.size() > rotate_bytes_) {
    // Another server sharing the folder may have moved the file aside
    // already: then the file now at the path is taken up, not moved again.
    struct stat ours {};
    struct stat current {};
    // fstat follows the open file through a rename, while stat sees what is at the path now; equal
    // device and inode numbers mean they are the same file.
    const bool still_ours = ::fstat(::fileno(file_), &ours) == 0 && ::stat(path_.c_str(), &current) == 0 &&
                            ours.st_dev == current.st_dev && ours.st_ino == current.st_ino;
    std::fclose(file_);
    file_ = nullptr;
    if (still_ours) rotate_log_files(path_, rotate_keep_);
    try {
      const int fd = open_log_descriptor(path_);
      file_ = ::fdopen(fd, "a");
      if (file_ == nullptr) ::close(fd);
      file_size_ = descriptor_size(fd);
    } catch (const std::system_error& e) {
      // The failure is reported on stderr instead of thrown, so logging a message does not fail
      // its caller; file_ stays null and file output stops until a file is opened again.
      if (stderr_enabled_) std::fprintf(stderr, "%s\n", e.what());
    }
  }
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  file_size_ += text.size();
}

void Logger::set_rotation(std::uintmax_t bytes, int keep) {
  rotate_bytes_ = bytes;
  rotate_keep_ = keep;
}

void Logger::write_out(const std::string& text) {
  write_file(text);
  if (stderr_enabled_) std::fwrite(text.data(), 1, text.size(), stderr);
}

void Logger::flush() {
  // Cleared first so that the next buffered line schedules a new flush. A callback that runs after
  // a direct flush finds empty buffers and writes nothing.
  flush_scheduled_ = false;
  if (!pending_file_.empty()) {
    write_file(pending_file_);
    pending_file_.clear();
  }
  if (!pending_stderr_.empty()) {
    std::fwrite(pending_stderr_.data(), 1, pending_stderr_.size(), stderr);
    pending_stderr_.clear();
  }
}

void Logger::set_flush_scheduler(FlushScheduler schedule) {
  // Lines waiting on the old scheduler are written out before it is replaced.
  flush();
  schedule_flush_ = std::move(schedule);
}

// The new file is opened before the old one is closed, so when opening throws, the logger goes on
// with the old file. Buffered lines still go to the old file.
void Logger::open_file(const std::string& path) {
  const int fd = open_log_descriptor(path);
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot open the log file " + path);
  }
  close_file();
  file_ = file;
  path_ = path;
  file_size_ = descriptor_size(fd);
}

void Logger::close_file() {
  // Must come before fclose, as the buffered text needs the open file.
  flush();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

int Logger::add_sink(Sink sink) {
  // Ids come from a counter and not from the position, so removing one sink leaves the ids of the
  // others valid.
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

// The fallback is created on the first call made while no logger is installed.
Logger& logger() {
  if (Logger* installed = installed_logger()) return *installed;
  static Logger fallback;
  return fallback;
}

// Installations nest: each remembers the logger it replaced and puts it back, so they must end in
// the reverse order of their creation.
LoggerInstallation::LoggerInstallation(Logger& log) : previous_(installed_logger()) { installed_logger() = &log; }

LoggerInstallation::~LoggerInstallation() { installed_logger() = previous_; }

// Throws when the file cannot be opened, before rotation is set or the test line is logged.
void setup_logging(Logger& log) {
  log.open_file(getLogFilePath());
  log.set_rotation(kLogRotateBytes, kLogFilesKept);
  log.debug("Testing logs");
}

}  // namespace tavrel
