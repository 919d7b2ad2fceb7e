// The stop sequence: the wrapped exit handler and the exit pass.
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/connection_module.h"
#include "server/exit_handler.h"
#include "server/session_registry.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel::server {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wrappers nest: the one added last is the outermost. The call runs ide's wrapper, then the
// hand-written one, then gui's, and the server handler last.
TEST(ExitHandlerTest, TheModuleLoadedLastRunsFirstAndEachLogsShuttingDown) {
  logger().set_stderr_enabled(false);
  testing::LogCapture log;
  std::vector<std::string> order;
  ExitHandler exit_handler;
  AppStatus gui, ide;
  wrap_exit_handler(exit_handler, gui);
  // Sits between the two modules. gui.should_exit is still false on entry, and it becomes true
  // only once next() has passed control on to gui's wrapper.
  exit_handler.wrap([&](const ExitHandler::Handler& next) {
    order.push_back(std::string("outer sees gui.should_exit=") + (gui.should_exit ? "true" : "false"));
    next();
  });
  wrap_exit_handler(exit_handler, ide);
  // Set after all the wraps, yet it must still run innermost, with both flags already raised.
  exit_handler.set_server_handler([&] {
    order.push_back("server");
    EXPECT_TRUE(gui.should_exit);
    EXPECT_TRUE(ide.should_exit);
  });

  exit_handler();
  EXPECT_THAT(order, ElementsAre("outer sees gui.should_exit=false", "server"));
  // One message for each wrap_exit_handler call; the hand-written wrapper logs nothing.
  EXPECT_THAT(log.messages(LogLevel::Debug), ElementsAre("Shutting down", "Shutting down"));
  logger().set_stderr_enabled(true);
}

// Records saves; fails those named in `failing`, after a wait so that the
// pass must really wait for each save.
class FakeRegistry : public SessionRegistry {
 public:
  std::vector<std::string> ids;
  std::vector<std::string> failing;
  std::vector<std::string> saved;
  int in_flight = 0;

  std::vector<std::string> session_ids() const override { return ids; }
  asio::awaitable<void> persist_session(std::string id) override {
    // A save begun during another's 2 ms wait would find in_flight at 1 and fail here.
    EXPECT_EQ(in_flight, 0) << "saves overlap";
    ++in_flight;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    // Lowered before the throw, so that a failing save does not make the next one look like an
    // overlap.
    --in_flight;
    if (std::find(failing.begin(), failing.end(), id) != failing.end()) {
      throw std::runtime_error("disk full");
    }
    saved.push_back(id);
  }
};

class ExitPassTest : public ::testing::Test {
 protected:
  void SetUp() override { logger().set_stderr_enabled(false); }
  void TearDown() override { logger().set_stderr_enabled(true); }
  testing::LogCapture log_;
};

TEST_F(ExitPassTest, SavesEverySessionInOrderEvenWhenOneFails) {
  FakeRegistry registry;
  registry.ids = {"s1", "s2", "s3"};
  registry.failing = {"s2"};
  testing::run_async([&]() -> asio::awaitable<void> { co_await exit_pass(&registry); });
  // s2 throws before it is recorded. Finding s3 proves that the pass went on after the failure.
  EXPECT_THAT(registry.saved, ElementsAre("s1", "s3"));
  EXPECT_THAT(log_.messages(LogLevel::Debug), ElementsAre("Cleaning up sessions"));
  EXPECT_THAT(log_.messages(LogLevel::Error),
              ElementsAre(HasSubstr("Could not save session s2: std::runtime_error: disk full")));
}

TEST_F(ExitPassTest, CleanupRunsOnceOnALoopOfItsOwn) {
  FakeRegistry registry;
  registry.ids = {"a"};
  Cleanup cleanup(&registry);
  cleanup();
  // The second call must do nothing: another pass would save "a" twice and log the cleanup message
  // again.
  cleanup();
  EXPECT_THAT(registry.saved, ElementsAre("a"));
  EXPECT_EQ(log_.count(LogLevel::Debug, "Cleaning up sessions"), 1u);
}

}  // namespace
}  // namespace tavrel::server
