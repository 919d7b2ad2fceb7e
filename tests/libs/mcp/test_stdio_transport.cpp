// The child process of a stdio server: what it may see of our environment,
// what a user reads when it cannot start, and that closing stops all it started.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/mcp/mcp_types.h"
#include "libs/mcp/stdio_transport.h"
#include "libs/util/async/task_group.h"
#include "support/run_async.h"

namespace tavrel::mcp {
namespace {
namespace asio = boost::asio;

std::optional<std::string> user_environment(const std::string& name) {
  if (name == "PATH") return "/usr/bin:/bin";
  if (name == "HOME") return "/home/u";
  if (name == "OPENAI_API_KEY") return "sk-secret";
  return std::nullopt;  // LANG unset
}

TEST(McpStdioTransport, TheChildSeesPathHomeLangAndItsOwnEnvOnly) {
  McpServerConfig server;
  server.env = {{"TOKEN", "t"}, {"HOME", "/srv"}};
  EXPECT_EQ(child_environment(server, user_environment),
            (std::vector<std::string>{"HOME=/srv", "PATH=/usr/bin:/bin", "TOKEN=t"}));
}

TEST(McpStdioTransport, AServerThatCannotStartSaysWhy) {
  asio::io_context ioc;
  struct Case {
    const char* command;
    const char* cwd;
    const char* error;
  };
  const Case cases[] = {
      {"no-such-mcp-program", "", "MCP server \"s\" cannot be started: the program \"no-such-mcp-program\" was not found"},
      {"sh", "/no/such/folder",
       "MCP server \"s\" cannot be started: the program \"sh\" or the folder \"/no/such/folder\" was not found"},
  };
  for (const Case& c : cases) {
    McpServerConfig server;
    server.name = "s";
    server.command = c.command;
    server.cwd = c.cwd;
    try {
      StdioTransport::spawn(ioc.get_executor(), server);
      ADD_FAILURE() << c.command << " started";
    } catch (const McpError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(McpStdioTransport, ClosingStopsWhatTheServerStarted) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  McpServerConfig server;
  server.name = "s";
  server.command = "sh";
  // A server that leaves a process of its own behind, and tells its id.
  server.args = {"-c", "sleep 300 & echo \"{\\\"pid\\\": $!}\"; exec cat"};
  auto transport = StdioTransport::spawn(ioc.get_executor(), server);
  long long grandchild = 0;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    co_await transport->open(root);
    auto first = co_await transport->receive();
    grandchild = first->at("pid").as_int64();
    co_await transport->close();
    co_await root.close(std::chrono::seconds(2));
  });
  ASSERT_GT(grandchild, 0);
  // Killed with the group; whoever reaps orphans here may take a moment.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(static_cast<pid_t>(grandchild), 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(transport->end_reason(), "the connection was closed");
  EXPECT_FALSE(transport->ended_by_server());
}

}  // namespace
}  // namespace tavrel::mcp
