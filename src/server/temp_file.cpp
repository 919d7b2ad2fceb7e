#include "server/temp_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "libs/util/text/errors.h"

namespace tavrel::server {

namespace {

// When the process `pid` started, in seconds since the epoch (whole seconds
// at best: the boot time is kept in seconds); none when it cannot be read.
std::optional<double> process_start_time(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command's name, in parentheses, may hold spaces and parentheses.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // The start time is the 22nd field, the 20th after the name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  std::ifstream system_stat("/proc/stat");
  double boot_time = -1;
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      system_stat >> boot_time;
      break;
    }
    system_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (boot_time < 0 || ticks_per_second <= 0) return std::nullopt;
  try {
    return boot_time + std::stod(field) / static_cast<double>(ticks_per_second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string temporary_template_beside(const std::string& path) {
  const std::filesystem::path target(path);
  return (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".XXXXXX"))
      .string();
}

bool temporary_writer_gone(std::uint64_t pid, const std::string& path) {
  // 0 and negative ids name process groups, not a writer.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return true;
  if (::kill(id, 0) != 0 && errno == ESRCH) return true;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  const std::optional<double> started = process_start_time(id);
  // A second of slack for the boot time's rounding.
  return started && *started > static_cast<double>(file.st_mtim.tv_sec) + 1.0;
}

TempFile::TempFile(std::string path_template, const std::string& failure_text) : path_(std::move(path_template)) {
  // Replaces the X's inside path_ itself, so path_ is the real name afterwards.
  fd_ = ::mkstemp(path_.data());
  if (fd_ < 0) throw_errno(failure_text);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write " + path_);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TempFile::close() {
  const int fd = fd_;
  if (fd < 0) return;
  // Cleared first: if close throws, the destructor must not close that number again.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno("Cannot write " + path_);
}

}  // namespace tavrel::server
