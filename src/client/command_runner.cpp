/*
 * Forks a shell into its own process group with both output streams on one pipe, then reads that
 * pipe from a coroutine until it ends and polls for the exit status. The shared state is pid_:
 * run() sets it after the fork and puts it back to -1 once the wait is over, and interrupt() uses
 * it in between to signal the group. The interrupted_ flag goes the other way, set by interrupt()
 * and copied into the result at the end.
 */
#include "client/command_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::client {

namespace asio = boost::asio;

asio::awaitable<CommandResult> CommandRunner::run(std::string command, std::string folder,
                                                  std::function<void(std::string_view)> on_output,
                                                  std::size_t kept_output) {
  if (pid_ > 0) throw std::logic_error("a command is already running");
  int fds[2];
  // O_CLOEXEC closes both ends when the shell is executed. The copies that dup2 makes on 1 and 2
  // do not inherit the flag, so the shell keeps just those.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::chdir(folder.c_str()) != 0) {
      const char msg[] = "tavrel: cannot enter the workspace folder\n";
      [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  interrupted_ = false;
  CommandResult result;
  asio::posix::stream_descriptor pipe(executor_, fds[0]);
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      const std::string_view piece(buffer, n);
      // With a limit of 10 and 8 bytes kept, a piece of 5 adds 2.
      if (result.output.size() < kept_output)
        result.output.append(piece.substr(0, kept_output - result.output.size()));
      if (on_output) on_output(piece);
    }
    // Tested after the bytes are used; the end of the pipe arrives here as an error too.
    if (ec) break;
  }
  // The pipe is closed once every process holding it has ended or closed it;
  // the shell itself may still be a moment from its exit.
  asio::steady_timer timer(executor_);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the shell still runs, so the loop sleeps on the timer instead of
    // blocking the thread.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  pid_ = -1;
  result.interrupted = interrupted_;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  co_return result;
}

bool CommandRunner::interrupt() {
  if (pid_ <= 0) return false;
  // Set first, so run() finds it when the pipe closes. The negative pid addresses the whole group,
  // including what the shell started.
  interrupted_ = true;
  ::kill(-pid_, SIGINT);
  ::kill(-pid_, SIGTERM);
  return true;
}

}  // namespace tavrel::client
