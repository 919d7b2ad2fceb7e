/*
 * Keeps a lasting id for the client and launches programs that outlive it. find_server_binary
 * looks for the server's path, start_server_detached builds its argument list, and start_detached
 * does the forking for whatever program it is given. A failure to store the id or to launch is
 * thrown, while a server that is not found is an empty result.
 */
#include "client/startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "client/ide_side.h"

namespace tavrel::client {

namespace fs = std::filesystem;

// A file whose first line is empty or only spaces counts as missing, and a new id replaces it. The
// inner block closes the reading stream before that write.
std::string load_or_create_unique_id(const std::string& path) {
  {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id)) {
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      if (!id.empty()) return id;
    }
  }
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // Like everything under ~/.tavrel, the user's alone.
  std::string error;
  if (!write_text_file(path, id + "\n", error, true)) throw std::runtime_error("cannot write the client's id to " + path);
  return id;
}

std::optional<std::string> find_server_binary() {
  std::error_code ec;
  // Linux's link to the running executable; when it cannot be read, only the PATH is searched.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "tavrel-server";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry traditionally means the current folder; it is skipped here.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / "tavrel-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

void start_server_detached(const std::string& binary, std::uint16_t port) {
  start_detached({binary, "--port", std::to_string(port)});
}

void start_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // execvp wants non-const pointers but leaves the strings alone. They point into argv, which must
  // not change before the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A failed exec is reported back through a pipe that exec closes.
  int fds[2];
  // Without O_CLOEXEC the started program would hold the write end open, and the read below would
  // wait until that program exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    // The grandchild runs the server; the child exits at once so that the
    // server is nobody's child here and leaves no zombie behind.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execvp(args[0], args.data());
    const int err = errno;
    // Sent as a raw int, since both ends of the pipe are the same program.
    [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reaps the intermediate child, which exits right after its own fork, so this wait is short.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A successful exec closes the pipe with nothing in it, so n is 0. A full int means exec failed,
  // for example ENOENT for a program that does not exist.
  if (n == static_cast<ssize_t>(sizeof err))
    throw std::runtime_error("cannot run " + argv.front() + ": " + std::strerror(err));
}

}  // namespace tavrel::client
