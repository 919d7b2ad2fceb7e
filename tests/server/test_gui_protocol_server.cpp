#include "server/gui_protocol_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "libs/util/paths.h"
#include "core/tavrel_sdk.h"
#include "plugins/steps/core_steps.h"
#include "server/application.h"
#include "support/log_capture.h"
#include "support/session_fixture.h"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Streams numbered pieces into its description, a few milliseconds apart,
// pushing the state after each, as a chat answer does.
class PiecesStep : public RecordBase<PiecesStep, Step> {
 public:
  TAVREL_KIND(PiecesStep)
  int pieces = 0;
  std::weak_ptr<Autopilot> autopilot;  // weak: the history holds this step
  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < pieces; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
      description = description.value_or("") + "[" + std::to_string(i) + "]";
      if (auto a = autopilot.lock()) co_await a->update_subscribers();
    }
    co_return nullptr;
  }
};

}  // namespace
TAVREL_DEFINE_KIND(PiecesStep, "tests")
namespace {

TEST(LogsText, HeaderThenEntriesBetweenSeparators) {
  const std::string header =
      "This is a log of the exact prompt/completion pairs sent/received from the LLM during this step";
  const std::string separator = "\n\n" + std::string(44, '#') + "\n\n";
  EXPECT_EQ(server::logs_text({}), header);
  EXPECT_EQ(server::logs_text({"a", "b"}), header + separator + "a" + separator + "b");
}

class GuiProtocolTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ide = make_ide();
    run([&]() -> asio::awaitable<void> {
      session = co_await manager.new_session(ide, std::string("s"));
      auto step = std::make_shared<MessageStep>();
      step->name = "Hello";
      step->message = "hi";
      co_await session->autopilot->run_from_step(step);
    });
    session->autopilot->history->timeline[0]->logs = {"prompt", "completion"};
  }
  std::shared_ptr<FakeWebSocket> attach() {
    auto ws = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws",
                                              std::map<std::string, std::string>{{"session_id", "s"}});
    asio::co_spawn(ioc, server::serve_gui_connection(ws, manager, status, connection_tasks), [this](std::exception_ptr e) {
      served = true;
      failure = e;
    });
    run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return !ws->sent.empty(); }); });
    return ws;
  }
  void finish() {
    run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  }

  std::shared_ptr<server::IdeProtocolServer> ide;
  server::SessionPtr session;
  server::AppStatus status;
  bool served = false;
  std::exception_ptr failure;
};

TEST_F(GuiProtocolTest, ThePanelGetsTheStateFirstAndClosingSavesAndEndsTheSession) {
  auto panel = attach();
  ASSERT_EQ(panel->sent.size(), 1u);
  auto first = json::parse(panel->sent[0]);
  EXPECT_EQ(first.at("messageType"), "state_update");
  EXPECT_EQ(first.at("data").at("state").at("history").at("timeline").as_array().size(), 1u);

  panel->disconnect();
  finish();
  EXPECT_FALSE(failure);
  EXPECT_TRUE(std::filesystem::exists(getSessionFilePath("s")));
  EXPECT_EQ(manager.find_session("s"), nullptr);
  EXPECT_TRUE(socket_of(*ide).server_closed()) << "the session's IDE connection is closed";
}

// The panel is dropped; the answer is not: it runs to its end and the saved
// session holds it whole.
TEST_F(GuiProtocolTest, APanelThatStopsReadingIsClosedAndTheRunningAnswerFinishesAndIsSaved) {
  LogCapture log;
  manager.set_panel_stall_timeout(std::chrono::milliseconds(30));
  auto panel = attach();
  panel->stuck = true;
  auto step = make_record<PiecesStep>();
  step->name = "Answer";
  step->pieces = 40;
  step->autopilot = session->autopilot;
  asio::co_spawn(ioc, session->autopilot->run_from_step(step), asio::detached);
  finish();
  EXPECT_FALSE(failure);
  EXPECT_TRUE(panel->aborted);
  EXPECT_EQ(step->description.value_or("").size(), std::string("[0]").size() * 10 + std::string("[10]").size() * 30);
  std::ifstream saved(getSessionFilePath("s"));
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[0][1][2]"), std::string::npos);
  EXPECT_NE(text.find("[38][39]\""), std::string::npos) << "the saved answer is whole";
  EXPECT_EQ(manager.find_session("s"), nullptr);
  EXPECT_EQ(log.count(LogLevel::Warning, "Closed the panel of session s: it has read nothing for 0.03 s"), 1u);
}

// The IDE asks for its session again while the panel is open: the session
// is replaced by a new one of the same id. The old panel's session is saved,
// and the new one goes on with its history; when the old panel closes, it
// ends neither the new session nor the IDE connection.
TEST_F(GuiProtocolTest, APanelWhoseSessionWasReplacedSavesItAndEndsNothingNewer) {
  auto old_panel = attach();
  server::SessionPtr replacement;
  run([&]() -> asio::awaitable<void> { replacement = co_await manager.new_session(ide, std::string("s")); });
  ASSERT_NE(replacement, session);
  old_panel->disconnect();
  finish();
  EXPECT_FALSE(failure);
  ASSERT_TRUE(std::filesystem::exists(getSessionFilePath("s")));
  std::ifstream saved(getSessionFilePath("s"));
  const auto state = json::parse(std::string(std::istreambuf_iterator<char>(saved), {}));
  ASSERT_EQ(state.at("history").at("timeline").as_array().size(), 1u);
  EXPECT_EQ(state.at("history").at("timeline").at(0).at("step").at("name"), "Hello");
  EXPECT_EQ(manager.find_session("s"), replacement);
  EXPECT_EQ(replacement->autopilot->history->timeline.size(), 1u) << "the new session goes on from the saved one";
  EXPECT_FALSE(socket_of(*ide).server_closed());
}

// A session that goes while panels of it are open closes each of them with
// a reason the panel can show, and nothing holds the session any more: the
// IDE asks for the session again (it is saved, then replaced), or the
// session's latest panel closes (it is saved and removed) while an earlier
// one is still open.
TEST_F(GuiProtocolTest, ASessionThatGoesClosesItsOtherPanelsWithAReason) {
  struct Case {
    const char* name;
    bool replaced;
    std::string_view reason;
  };
  for (const Case& c : {Case{"replaced", true, server::kPanelReasonReplaced},
                        Case{"its latest panel closed", false, server::kPanelReasonEnded}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(getSessionFilePath("s"));
    run([&]() -> asio::awaitable<void> {
      session = manager.find_session("s");  // the first case's successor
      if (!session) session = co_await manager.new_session(ide, std::string("s"));
    });
    std::weak_ptr<server::Session> gone = session;
    std::weak_ptr<Autopilot> gone_autopilot = session->autopilot;
    session.reset();
    auto first = attach();
    std::shared_ptr<FakeWebSocket> latest;
    bool latest_served = false;
    if (c.replaced) {
      run([&]() -> asio::awaitable<void> { co_await manager.new_session(ide, std::string("s")); });
    } else {
      latest = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws",
                                               std::map<std::string, std::string>{{"session_id", "s"}});
      asio::co_spawn(ioc, server::serve_gui_connection(latest, manager, status, connection_tasks),
                     [&](std::exception_ptr) { latest_served = true; });
      run([&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return !latest->sent.empty(); });
        latest->disconnect();
        co_await wait_until([&] { return latest_served; });
      });
    }
    EXPECT_TRUE(std::filesystem::exists(getSessionFilePath("s"))) << "saved before its panels are told";
    finish();
    EXPECT_FALSE(failure);
    EXPECT_EQ(first->close_code, server::kCloseNormal);
    EXPECT_EQ(first->close_reason, c.reason);
    run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return server_tasks.idle(); }); });
    EXPECT_TRUE(gone.expired()) << "nothing holds the session";
    EXPECT_TRUE(gone_autopilot.expired());
    EXPECT_EQ(manager.find_session("s") != nullptr, c.replaced) << "a replaced session's successor stays";
    served = false;
  }
}

TEST_F(GuiProtocolTest, MessagesWithoutDataOrOfUnknownTypesAreIgnored) {
  auto panel = attach();
  panel->push(R"({"messageType": "clear_history"})");
  panel->push(R"({"messageType": "no_such_message", "data": {"x": 1}})");
  panel->push(R"([1, 2])");
  panel->push(R"({"messageType": "show_logs_at_index", "data": {"index": 0}})");
  auto& ide_socket = socket_of(*ide);
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return !ide_socket.sent.empty(); }); });
  EXPECT_FALSE(served) << "the connection stays open";
  EXPECT_EQ(session->autopilot->history->timeline.size(), 1u);
  auto shown = json::parse(ide_socket.sent.back());
  EXPECT_EQ(shown.at("messageType"), "showVirtualFile");
  EXPECT_EQ(shown.at("data").at("name"), "tavrel_logs.txt");
  EXPECT_EQ(std::string(shown.at("data").at("contents").as_string()), server::logs_text({"prompt", "completion"}));

  // An escaped lone surrogate, as JSON.stringify writes it, is valid JSON.
  panel->push(R"({"messageType": "no_such_message", "data": {"x": "\ud800"}})");
  panel->push(R"({"messageType": "clear_history", "data": {}})");
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return session->autopilot->history->timeline.empty(); });
  });
  EXPECT_FALSE(served);
  panel->disconnect();
  finish();
}

// A panel message's log line holds its first 4 KiB and its length, not a
// whole pasted file.
TEST_F(GuiProtocolTest, TheLogLineOfALargeMessageIsCapped) {
  auto panel = attach();
  LogCapture log;
  const std::string message = R"({"messageType": "no_such_message", "data": {"x": ")" + std::string(10'000'000, 'q') + "\"}}";
  panel->push(message);
  panel->push(R"({"messageType": "no_such_message", "data": {}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return log.messages(LogLevel::Debug).size() >= 2; }); });
  const std::vector<std::string> lines = log.messages(LogLevel::Debug);
  EXPECT_EQ(lines[0], "Received GUI message " + message.substr(0, kLogMessageLimit) + " ... (" +
                          std::to_string(message.size()) + " bytes in all)");
  EXPECT_EQ(lines[1], R"(Received GUI message {"messageType": "no_such_message", "data": {}})");
  panel->disconnect();
  finish();
}

TEST_F(GuiProtocolTest, ABadMessageEndsTheConnectionAndTheSessionIsStillSaved) {
  struct Case {
    const char* name;
    const char* frame;
  };
  for (const Case& c : {Case{"not JSON", "{oops"},
                        Case{"index of the wrong type", R"({"messageType": "retry_at_index", "data": {"index": "1"}})"},
                        Case{"logs outside the history", R"({"messageType": "show_logs_at_index", "data": {"index": 9}})"}}) {
    SCOPED_TRACE(c.name);
    if (!manager.find_session("s")) {
      run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(make_ide(), std::string("s")); });
    }
    std::filesystem::remove(getSessionFilePath("s"));
    served = false;
    auto panel = attach();
    panel->push(c.frame);
    finish();
    EXPECT_TRUE(failure);
    EXPECT_TRUE(panel->server_closed());
    EXPECT_TRUE(std::filesystem::exists(getSessionFilePath("s")));
  }
}

// Failing messages of one kind show as one error node that counts them,
// pushed a few times rather than once each; one past the limit closes the
// panel (1008) with one warning, and the session is saved and ended.
TEST_F(GuiProtocolTest, FailingMessagesCountOnOneNodeAndAFloodClosesThePanel) {
  manager.peer_limits.bad_message_limit = 40;
  auto panel = attach();
  LogCapture log;
  const std::size_t pushed = panel->sent.size();
  for (int i = 0; i < 40; ++i) panel->push(R"({"messageType": "delete_at_index", "data": {"index": 99}})");
  auto error_title = [&]() -> std::string {
    const auto& timeline = session->autopilot->history->timeline;
    auto shown = std::dynamic_pointer_cast<InternalErrorObservation>(timeline.back()->observation);
    return shown ? shown->title : "";
  };
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return error_title() == "Error in the Tavrel server (\u00d740)"; });
  });
  EXPECT_EQ(session->autopilot->history->timeline.size(), 2u);
  EXPECT_LT(panel->sent.size() - pushed, 20u);
  EXPECT_FALSE(served);

  panel->push(R"({"messageType": "delete_at_index", "data": {"index": 99}})");
  finish();
  EXPECT_EQ(panel->close_code, server::kClosePolicyViolation);
  EXPECT_EQ(log.count(LogLevel::Warning,
                      "Closing the panel of session s: more than 40 of its messages failed within 10 seconds"),
            1u);
  EXPECT_TRUE(std::filesystem::exists(getSessionFilePath("s")));
  EXPECT_EQ(manager.find_session("s"), nullptr);
}

// The queue limit is the manager's setting; an input beyond it is refused
// with a message in the session, in the user's words.
TEST_F(GuiProtocolTest, AMainInputBeyondTheQueueLimitIsRefusedInTheSession) {
  manager.peer_limits.max_queued_inputs = 7;
  run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(make_ide(), std::string("s")); });
  EXPECT_EQ(session->autopilot->max_queued_inputs, 7u);
  // Too few to queue anything: every input is refused.
  session->autopilot->max_queued_inputs = 0;
  // The fixture's session of this id was saved when this one replaced it, and
  // this one goes on from that history.
  const std::size_t before = session->autopilot->history->timeline.size();
  auto panel = attach();
  panel->push(R"({"messageType": "main_input", "data": {"input": "hello"}})");
  panel->push(R"({"messageType": "main_input", "data": {"input": "hello again"}})");
  auto shown = [&]() -> std::shared_ptr<InternalErrorObservation> {
    const auto& timeline = session->autopilot->history->timeline;
    return timeline.empty() ? nullptr : std::dynamic_pointer_cast<InternalErrorObservation>(timeline.back()->observation);
  };
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return shown() && shown()->title.ends_with("(\u00d72)"); });
  });
  EXPECT_EQ(shown()->error, std::string(InputQueueFull(0).what()) + "\n");
  EXPECT_EQ(session->autopilot->history->timeline.size(), before + 1) << "both refusals count on one node";
  panel->disconnect();
  finish();
}

TEST_F(GuiProtocolTest, OnlyALiveOrRestorableSessionAdmitsAPanel) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await server::admit_gui_connection(manager, std::string("s")));
    EXPECT_FALSE(co_await server::admit_gui_connection(manager, std::string("unknown")));
    EXPECT_FALSE(co_await server::admit_gui_connection(manager, std::string("../s")));
  });
  EXPECT_EQ(manager.session_ids(), std::vector<std::string>{"s"});
}

// A saved session that cannot be read back refuses its panel with a server
// error, said once in the log; the file stays for the user.
TEST_F(GuiProtocolTest, ASessionFileThatCannotBeReadRefusesThePanelAndStays) {
  const std::string path = getSessionFilePath("torn");
  server::write_file_atomically(path, "{not json");
  auto torn_ide = make_ide();
  torn_ide->session_id = "torn";
  manager.register_ide("torn", torn_ide);
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await server::admit_gui_connection(manager, std::string("torn"));
      ADD_FAILURE() << "not refused as a server error";
    } catch (const server::UpgradeRefused& e) {
      EXPECT_EQ(e.status, 500u);
      EXPECT_STREQ(e.what(), "The saved session cannot be read");
    }
  });
  const auto warnings = log.messages(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(path), std::string::npos);
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{not json");
  EXPECT_EQ(manager.find_session("torn"), nullptr);
}

}  // namespace
}  // namespace tavrel::testing
