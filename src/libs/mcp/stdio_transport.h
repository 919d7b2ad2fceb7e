#pragma once
// An MCP server run as a child process, speaking newline-delimited JSON on
// its standard input and output. The child gets its own process group, so
// that closing the connection (or our exit) stops whatever it started too,
// and only PATH, HOME and LANG of our environment plus the server's own
// `env`: a server sees no key it was not given. Its standard error is its
// log and goes to ours at debug level, line by line.

#include <memory>
#include <string>
#include <sys/types.h>

#include "libs/mcp/line_transport.h"
#include "libs/mcp/mcp_config.h"

namespace tavrel::mcp {

class StdioTransport : public LineTransport {
 public:
  // Starts the child. Throws McpError (in the user's words) when it cannot start.
  static std::shared_ptr<StdioTransport> spawn(boost::asio::any_io_executor executor, const McpServerConfig& server,
                                               TransportLimits limits = {},
                                               const EnvironmentLookup& environment = process_environment);
  StdioTransport(boost::asio::any_io_executor executor, pid_t pid, int read_fd, int write_fd, int stderr_fd,
                 std::string server, TransportLimits limits);
  ~StdioTransport() override;  // kills the group if close() did not

  boost::asio::awaitable<void> open(TaskGroup& group) override;
  // Closes the pipes, asks the group to stop (SIGTERM), and kills it after 2 seconds.
  boost::asio::awaitable<void> close() override;
  pid_t pid() const { return pid_; }

 protected:
  std::string describe_server_end(const std::string& what) override;

 private:
  boost::asio::awaitable<void> read_stderr();
  bool reap(bool block);

  pid_t pid_;
  bool reaped_ = false;
  int exit_status_ = 0;
  boost::asio::posix::stream_descriptor stderr_;
};

// The environment a stdio server starts with, as "NAME=value" texts.
std::vector<std::string> child_environment(const McpServerConfig& server, const EnvironmentLookup& environment);

}  // namespace tavrel::mcp
