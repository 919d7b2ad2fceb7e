// The child process behind a stdio MCP server: started with posix_spawnp in
// a group of its own, stopped with that group.

#include "libs/mcp/stdio_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/mcp/mcp_types.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"

namespace tavrel::mcp {
namespace asio = boost::asio;

namespace {

// Starts the server's program with its three standard streams on pipes and looks after the process
// until it is gone. spawn() hands our pipe ends to the base class, which carries the messages,
// while a second task started by open() copies stderr to the log. The process leads its own group,
// so signals to the negative pid reach its children too. reap() is the one place that collects the
// exit status; once it has, the pid must not be signalled, since the system may give it to another
// process.
constexpr std::size_t kMaxStderrLine = 4096;

// Owns both ends, with -1 for an end it doesn't hold, so every way out of spawn(), exceptions
// included, closes what is left.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Hands the descriptor to the caller, who must close it; the destructor then skips that end.
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

// The child doesn't inherit our whole environment: just these three names, where set, plus the
// configured ones, which win. The map keeps each name single, so a configured PATH replaces ours.
std::vector<std::string> child_environment(const McpServerConfig& server, const EnvironmentLookup& environment) {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG"}) {
    if (auto v = environment(name)) env[name] = *v;
  }
  for (const auto& [k, v] : server.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::shared_ptr<StdioTransport> StdioTransport::spawn(asio::any_io_executor executor, const McpServerConfig& server,
                                                      TransportLimits limits, const EnvironmentLookup& environment) {
  Pipe in, out, err;
  // Close-on-exec keeps these descriptors out of the child; the dup2 copies on 0, 1 and 2 don't
  // carry the flag and stay open.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    throw McpError("MCP server \"" + server.name + "\" cannot be started: " + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!server.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, server.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Our process ignores SIGPIPE; the child starts with the defaults and an empty mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so they must be reset explicitly.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 means a new group whose id is the child's pid. Each attribute takes effect only with
  // its flag below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text{server.command};
  argv_text.insert(argv_text.end(), server.args.begin(), server.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the texts are complete; adding one later could move the strings
  // and leave these dangling.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(server, environment);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The program is searched on our own
  // PATH, not on the one passed in envp.
  int rc = ::posix_spawnp(&pid, server.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // ENOENT doesn't tell whether the program or the working folder was missing, so with a folder
    // set the message names both.
    std::string why = rc == ENOENT ? (server.cwd.empty() ? "the program \"" + server.command + "\" was not found"
                                                         : "the program \"" + server.command + "\" or the folder \"" +
                                                               server.cwd + "\" was not found")
                                   : std::strerror(rc);
    throw McpError("MCP server \"" + server.name + "\" cannot be started: " + why);
  }
  // Seen from the child: we read its output and write its input. The child's ends are closed as
  // the pipes go out of scope; if we kept the write end of its output, we would never see end of
  // file.
  return std::make_shared<StdioTransport>(executor, pid, out.take(0), in.take(1), err.take(0), server.name, limits);
}

StdioTransport::StdioTransport(asio::any_io_executor executor, pid_t pid, int read_fd, int write_fd, int stderr_fd,
                               std::string server, TransportLimits limits)
    : LineTransport(executor, read_fd, write_fd, std::move(server), limits), pid_(pid), stderr_(executor, stderr_fd) {}

StdioTransport::~StdioTransport() {
  // The last resort when close() didn't run to its end: no grace period, and a blocking wait so
  // that no zombie remains.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
}

asio::awaitable<void> StdioTransport::open(TaskGroup& group) {
  co_await LineTransport::open(group);
  auto self = std::static_pointer_cast<StdioTransport>(shared_from_this());
  create_async_task(
      group, [](std::shared_ptr<StdioTransport> t) -> asio::awaitable<void> { co_await t->read_stderr(); }(self), {},
      "mcp " + server() + " stderr");
}

// Has to keep reading even if nobody wants the log: a full pipe would block the server on its next
// write to stderr.
asio::awaitable<void> StdioTransport::read_stderr() {
  asio::streambuf buffer(kMaxStderrLine);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(stderr_, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    // Not found means 4096 bytes without a newline. Taking them all makes room: a line of 10000
    // bytes is read as 4096, 4096 and 1808. Other errors, such as end of file or the close in
    // close(), end the task.
    if (ec == asio::error::not_found) n = buffer.size();  // a long line: logged in pieces
    else if (ec) co_return;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    logger().debug("MCP server \"" + server() + "\": " + log_safe(line));
  }
}

// Without blocking, waitpid returns 0 while the child runs, and the result is false. An
// interrupted call is repeated; ECHILD means there is no child left to wait for and counts as
// done.
bool StdioTransport::reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    exit_status_ = status;
  }
  return reaped_;
}

std::string StdioTransport::describe_server_end(const std::string& what) {
  // Doesn't wait: a server that closed its output but still runs gets the plain text. Otherwise
  // the status is added, as in "it closed its output (it exited with status 1)".
  if (!reap(false)) return what;
  if (WIFEXITED(exit_status_)) return what + " (it exited with status " + std::to_string(WEXITSTATUS(exit_status_)) + ")";
  if (WIFSIGNALED(exit_status_)) return what + " (it was killed by signal " + std::to_string(WTERMSIG(exit_status_)) + ")";
  return what;
}

asio::awaitable<void> StdioTransport::close() {
  // First, since it lets queued messages out and then closes the server's input, which many
  // programs take as the sign to exit.
  co_await LineTransport::close();
  boost::system::error_code ignored;
  stderr_.close(ignored);
  if (reaped_) co_return;
  ::kill(-pid_, SIGTERM);
  asio::steady_timer timer(executor_);
  // Up to 200 waits of 10 ms, about two seconds for a clean exit, without blocking the executor. A
  // cancelled wait goes straight to the kill.
  for (int i = 0; i < 200 && !reap(false); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Whatever else the group started goes too.
  ::kill(-pid_, SIGKILL);
  // Blocks only briefly, as SIGKILL can't be ignored; returns at once if the loop already
  // collected the child.
  reap(true);
}

}  // namespace tavrel::mcp
