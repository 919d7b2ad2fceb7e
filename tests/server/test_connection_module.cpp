// The IDE and panel connection modules: their routes, their exit flags and
// the task group each connection owns.
#include "server/connection_module.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/util/async/async_task.h"
#include "libs/util/telemetry/telemetry.h"
#include "support/test_services.h"
#include "server/gui_module.h"
#include "server/ide_module.h"
#include "server/session_manager.h"
#include "support/fake_websocket.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConnectionModuleTest, TheIdeAndPanelModulesMountTheirRoutes) {
  Application app;
  asio::io_context io;
  TaskGroup tasks(io.get_executor(), "server");
  PostHogLogger telemetry{AnalyticsSettings{}, false};
  EngineServices services{tavrel::testing::engine_services_without_policy(telemetry)};
  SessionManager sessions{tasks, services};
  auto ide = make_ide_module(sessions);
  auto gui = make_gui_module(sessions);
  ide->mount(app, tasks);
  gui->mount(app, tasks);
  ASSERT_NE(app.websocket_route("/ide/ws"), nullptr);
  ASSERT_NE(app.websocket_route("/gui/ws"), nullptr);
  EXPECT_THAT(app.websocket_route("/ide/ws")->required_params, IsEmpty());
  EXPECT_THAT(app.websocket_route("/gui/ws")->required_params, ElementsAre("session_id"));
  // A panel is refused before the upgrade unless its session can be found.
  EXPECT_FALSE(app.websocket_route("/ide/ws")->admit);
  EXPECT_TRUE(app.websocket_route("/gui/ws")->admit);

  // Each module registers itself in load(), so one call of the handler must raise the exit flag of
  // both.
  ExitHandler exit_handler;
  gui->load(exit_handler);
  ide->load(exit_handler);
  exit_handler();
  EXPECT_TRUE(ide->status().should_exit);
  EXPECT_TRUE(gui->status().should_exit);
}

// Work a connection started ends with the connection, however its handler
// ended; other connections' work goes on.
TEST(ConnectionModuleTest, ClosingAConnectionCancelsAndWaitsForItsTasks) {
  logger().set_stderr_enabled(false);
  testing::LogCapture log;
  struct Case {
    const char* name;
    bool handler_throws;
  };
  for (const Case& c : {Case{"peer closes", false}, Case{"handler fails", true}}) {
    // Declared outside the coroutine, so the tasks that hold a reference to it cannot outlive it.
    int cancelled = 0;
    bool other_done = false;
    testing::run_async([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      TaskGroup server_tasks(ex, "server");
      auto forever = [](int& cancelled) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        // as_tuple delivers a cancelled wait as an error code instead of an exception, so the line
        // that counts it is reached.
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) ++cancelled;
      };
      ConnectionModule module("IDE", "/ide", {},
                              [&](std::shared_ptr<WebSocketConnection> ws, const AppStatus&,
                                  TaskGroup& tasks) -> asio::awaitable<void> {
                                create_async_task(tasks, forever(cancelled), {}, "step");
                                create_async_task(tasks, forever(cancelled), {}, "reply");
                                // The handler waits here until the disconnect below, so both of
                                // its tasks are still pending when it ends.
                                co_await ws->receive();
                                if (c.handler_throws) throw std::runtime_error("protocol broke");
                              });
      Application app;
      module.mount(app, server_tasks);
      // This task belongs to the server's group, not the connection's, so closing the connection
      // must leave it running.
      create_async_task(server_tasks,
                        [](bool& done) -> asio::awaitable<void> {
                          asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                          co_await t.async_wait(asio::use_awaitable);
                          done = true;
                        }(other_done),
                        {}, "telemetry");

      auto ws = std::make_shared<testing::FakeWebSocket>(ex, "/ide/ws");
      bool ended = false;
      // The completion handler sets ended whether or not an exception arrives, so both cases can
      // wait on the same flag.
      asio::co_spawn(ex, app.websocket_route("/ide/ws")->handler(ws), [&](std::exception_ptr) { ended = true; });
      // Gives the connection handler and then the tasks it starts a chance to run before they are
      // counted.
      co_await testing::next_turn();
      co_await testing::next_turn();
      // The connection's step and reply plus telemetry: the server's group also reports tasks of
      // the groups below it.
      EXPECT_EQ(server_tasks.running().size(), 3u);
      ws->disconnect();
      co_await testing::wait_until([&] { return ended; });
      // Checked with no further waiting, so the handler must not have ended before both tasks were
      // cancelled and finished.
      EXPECT_EQ(cancelled, 2) << c.name;
      EXPECT_THAT(server_tasks.running(), ElementsAre("server: telemetry")) << c.name;
      // server_tasks goes away with this coroutine, so the telemetry task has to finish first.
      co_await testing::wait_until([&] { return other_done; });
    });
  }
  // Neither the cancelled tasks nor the exception from the handler may be logged as critical.
  EXPECT_THAT(log.messages(LogLevel::Critical), IsEmpty());
  logger().set_stderr_enabled(true);
}

}  // namespace
}  // namespace tavrel::server
