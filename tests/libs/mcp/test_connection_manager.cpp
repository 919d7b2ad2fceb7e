// The shared connections: started at first need, restarted after a crash
// with the log saying so once, a failed start tried again at the next need.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/mcp/connection_manager.h"
#include "libs/mcp/fake_mcp_server.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel::mcp {
namespace {
namespace asio = boost::asio;
using testing::FakeMcpServer;

// The command is not run in these tests: both replace make_transport, so the entry matters for its
// name.
McpConfig one_server() {
  McpConfig config;
  McpServerConfig s;
  s.name = "fake";
  s.command = "fake-server";
  config.servers.push_back(s);
  return config;
}

// Follows one connection through two crashes to a third server that stays up, with a single
// request for it at the start.
TEST(McpConnectionManager, RestartsACrashedServerAndSaysSoOnce) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  testing::LogCapture log;
  std::vector<std::unique_ptr<FakeMcpServer>> servers;
  std::vector<std::string> states;
  ConnectionManagerOptions options;
  // A short first pause keeps the two restarts quick.
  options.first_backoff = std::chrono::milliseconds(10);
  options.on_state_changed = [&](const ConnectionStatus& s) { states.push_back(connection_state_name(s.state)); };
  // Called once per start. The vector owns the fakes for the whole test, since the manager is
  // handed just their transport.
  options.make_transport = [&](const McpServerConfig&) -> std::shared_ptr<Transport> {
    servers.push_back(std::make_unique<FakeMcpServer>(ioc.get_executor()));
    FakeMcpServer* fake = servers.back().get();
    // The new fake is already in the vector, so the sizes 1 and 2 mark the crashing ones and the
    // third stays connected.
    const bool crashes = servers.size() <= 2;  // the first two crash once ready
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame; captures would be gone once this temporary is destroyed.
    asio::co_spawn(ioc, [](FakeMcpServer* f, bool crashes) -> asio::awaitable<void> {
      co_await f->accept_initialize();
      if (crashes) f->close_output();
    }(fake, crashes), asio::detached);
    return fake->transport;
  };
  McpConnectionManager manager(root, one_server(), options);
  EXPECT_EQ(manager.status()[0].state, ConnectionState::Stopped);  // nothing starts before it is needed
  std::shared_ptr<ClientSession> first, last;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    first = co_await manager.connection("fake");
    // Nobody asks for the connection during this wait, so the manager has to restart the server by
    // itself.
    co_await testing::wait_until([&] { return manager.status()[0].restarts == 2 && manager.status()[0].state == ConnectionState::Ready; });
    last = co_await manager.connection("fake");
    co_await manager.close();
  });
  EXPECT_NE(first, last);
  EXPECT_EQ(servers.size(), 3u);
  // Three starts and two crashes. The list ends on ready although close() has run, so closing
  // reports no further state.
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "ready", "failed", "starting", "ready", "failed", "starting", "ready"}));
  std::size_t said = 0;
  for (const std::string& w : log.messages(LogLevel::Warning)) {
    if (w.find("it is started again") != std::string::npos) {
      ++said;
      EXPECT_EQ(w, "MCP server \"fake\" stopped: it closed its output; it is started again");
    }
  }
  EXPECT_EQ(said, 2u);  // once per crash, not per attempt
}

// A start that fails is not retried by itself here: two requests must make exactly two attempts.
TEST(McpConnectionManager, AFailedStartIsTheReasonAndIsTriedAgainAtTheNextNeed) {
  asio::io_context ioc;
  TaskGroup root(ioc.get_executor(), "test");
  int attempts = 0;
  ConnectionManagerOptions options;
  options.make_transport = [&](const McpServerConfig& s) -> std::shared_ptr<Transport> {
    ++attempts;
    throw McpError("MCP server \"" + s.name + "\" cannot be started: the program \"fake-server\" was not found");
  };
  McpConnectionManager manager(root, one_server(), options);
  std::vector<std::string> errors;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      try {
        co_await manager.connection("fake");
      } catch (const McpError& e) {
        errors.push_back(e.what());
      }
      // Lets the failure settle in the status before the connection is asked for again.
      co_await testing::wait_until([&] { return manager.status()[0].state == ConnectionState::Failed; });
    }
    try {
      co_await manager.connection("nobody");
    } catch (const McpError& e) {
      errors.push_back(e.what());
    }
    co_await manager.close();
  });
  // The unknown name "nobody" must fail without an attempt to start anything, so the count stays
  // at 2.
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "MCP server \"fake\" cannot be started: the program \"fake-server\" was not found");
  // The status keeps the same text the caller received, so the reason can still be shown later.
  EXPECT_EQ(manager.status()[0].reason, errors[0]);
  EXPECT_EQ(errors[2], "No MCP server is named \"nobody\" in mcp.json");
}

}  // namespace
}  // namespace tavrel::mcp
