#include "server/ide_protocol_server.h"

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/session_fixture.h"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

json::object data_of(const std::string& frame) { return json::parse(frame).at("data").as_object(); }

class IdeProtocolTest : public SessionTest {
 protected:
  // Serves a connection on an in-memory socket in the background.
  std::shared_ptr<FakeWebSocket> connect(std::map<std::string, std::string> params = {}) {
    auto ws = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/ide/ws", std::move(params));
    asio::co_spawn(ioc, server::serve_ide_connection(ws, manager, status, connection_tasks, start_engine), [this](std::exception_ptr e) {
      served = true;
      failure = e;
    });
    return ws;
  }
  void handshake(FakeWebSocket& ws) {
    ws.push(R"({"messageType": "workspaceDirectory", "data": {"workspaceDirectory": "/w"}})");
    ws.push(R"({"messageType": "uniqueId", "data": {"uniqueId": "u1"}})");
  }

  server::AppStatus status;
  server::SearchEngineStarter start_engine;
  bool served = false;
  std::exception_ptr failure;
};

TEST_F(IdeProtocolTest, HandshakeComesFirstAndHeldBackMessagesFollowIt) {
  auto ws = connect();
  ws->push(R"({"messageType": "setFileOpen", "data": {"filepath": "/a.py", "open": false}})");
  ws->push(R"({"messageType": "workspaceDirectory"})");  // no data: dropped
  ws->push(R"({"data": {}})");                           // no type: dropped
  handshake(*ws);
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return ws->sent.size() >= 4; }); });
  EXPECT_EQ(ws->sent[0], R"({"messageType": "connected", "data": {}})");
  EXPECT_EQ(ws->sent[1], R"({"messageType": "workspaceDirectory", "data": {}})");
  EXPECT_EQ(ws->sent[2], R"({"messageType": "uniqueId", "data": {}})");
  EXPECT_EQ(ws->sent[3], R"({"messageType": "setFileOpen", "data": {"filepath": "/a.py", "open": false}})");

  ws->push(R"({"messageType": "getSessionId", "data": {}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return ws->sent.size() >= 5; }); });
  const std::string id(data_of(ws->sent[4]).at("sessionId").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f-]{36}")));
  ASSERT_NE(manager.find_session(id), nullptr);
  EXPECT_EQ(manager.find_session(id)->autopilot->ide->workspace_directory, "/w");

  ws->disconnect();
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_FALSE(failure);
  EXPECT_EQ(manager.registered_ide(id), nullptr) << "the IDE's entry goes with its connection";
}

TEST_F(IdeProtocolTest, AConnectionWithAnIdRegistersAndKeepsANewerConnectionsEntry) {
  auto first = connect({{"session_id", "s"}});
  handshake(*first);
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return manager.registered_ide(std::string("s")) != nullptr; }); });
  auto first_ide = manager.registered_ide("s");
  auto second = connect({{"session_id", "s"}});
  handshake(*second);
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return manager.registered_ide(std::string("s")) != first_ide; });
  });
  first->disconnect();
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_NE(manager.registered_ide("s"), nullptr);
  second->disconnect();
}

// The search engine is started beside the handshake: an engine that takes
// long or fails to start holds up nothing, and its failure is only logged.
TEST_F(IdeProtocolTest, TheSearchEngineStartsBesideTheHandshake) {
  LogCapture log;
  int starts = 0;
  bool release = false;
  start_engine = [&]() -> asio::awaitable<void> {
    ++starts;
    co_await wait_until([&] { return release; });
    throw std::runtime_error("digest mismatch");
  };
  auto ws = connect();
  handshake(*ws);
  ws->push(R"({"messageType": "getSessionId", "data": {}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return ws->sent.size() >= 4; }); });
  EXPECT_EQ(ws->sent_types().back(), "getSessionId");
  EXPECT_EQ(starts, 1);
  release = true;
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return log.count(LogLevel::Debug, "digest mismatch") == 1; });
  });
  EXPECT_EQ(log.count(LogLevel::Debug, "Failed to start MeiliSearch"), 1u);
  ws->disconnect();
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_FALSE(failure);
}

TEST_F(IdeProtocolTest, AFrameThatIsNotJsonEndsTheConnection) {
  auto ws = connect();
  handshake(*ws);
  ws->push("{not json");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_TRUE(failure);
  EXPECT_TRUE(ws->server_closed());
}

// Failing messages of one kind show as one error node that counts them; one
// past the limit closes the connection (1008) with one warning.
TEST_F(IdeProtocolTest, FailingMessagesCountOnOneNodeAndAFloodClosesTheConnection) {
  manager.peer_limits.bad_message_limit = 40;
  auto ws = connect({{"session_id", "s"}});
  handshake(*ws);
  ws->push(R"({"messageType": "getSessionId", "data": {}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return ws->sent.size() >= 4; }); });
  server::SessionPtr session = manager.find_session("s");
  ASSERT_NE(session, nullptr);
  auto error_node = [&]() -> std::shared_ptr<InternalErrorObservation> {
    const auto& timeline = session->autopilot->history->timeline;
    return timeline.empty() ? nullptr : std::dynamic_pointer_cast<InternalErrorObservation>(timeline.back()->observation);
  };

  LogCapture log;
  for (int i = 0; i < 40; ++i) ws->push(R"({"messageType": "noSuchType", "data": {}})");
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return error_node() && error_node()->title == "Error in the Tavrel server (\u00d740)"; });
  });
  EXPECT_EQ(session->autopilot->history->timeline.size(), 1u);
  EXPECT_FALSE(ws->server_closed());

  ws->push(R"({"messageType": "deleteAtIndex", "data": {"index": "x"}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_EQ(ws->close_code, server::kClosePolicyViolation);
  EXPECT_EQ(log.count(LogLevel::Warning,
                      "Closing the IDE connection of session s: more than 40 of its messages failed within 10 seconds"),
            1u);
}

class IdeRequestTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ide = make_ide();
    ide->reply_timeout = std::chrono::milliseconds(50);
  }
  void reply(const std::string& type, const std::string& data) {
    ide->dispatch_frame(R"({"messageType": ")" + type + R"(", "data": )" + data + "}");
  }
  std::shared_ptr<server::IdeProtocolServer> ide;
};

TEST_F(IdeRequestTest, RequestsSendTheirMessageAndReturnTheReply) {
  run([&]() -> asio::awaitable<void> {
    reply("readFile", R"({"contents": "text"})");
    EXPECT_EQ(co_await ide->readFile(std::string("/a")), std::string("text"));
    reply("runCommand", "{}");
    EXPECT_EQ(co_await ide->runCommand(std::string("ls")), std::string(""));
    reply("openFiles", R"({"openFiles": ["/a", "/b"]})");
    const std::vector<std::string> files = co_await ide->getOpenFiles();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.back(), "/b");
  });
  auto& ws = socket_of(*ide);
  ASSERT_EQ(ws.sent.size(), 3u);
  EXPECT_EQ(ws.sent[0], R"({"messageType": "readFile", "data": {"filepath": "/a"}})");
  EXPECT_EQ(ws.sent[1], R"({"messageType": "runCommand", "data": {"command": "ls"}})");
}

TEST_F(IdeRequestTest, ARepliesThatDoNotValidateFailTheRequest) {
  run([&]() -> asio::awaitable<void> {
    reply("readFile", R"({"contents": 3})");
    EXPECT_THROW(co_await ide->readFile(std::string("/a")), std::invalid_argument);
    reply("openFiles", R"({})");
    EXPECT_THROW(co_await ide->getOpenFiles(), std::invalid_argument);
  });
}

TEST_F(IdeRequestTest, AnUnansweredRequestTimesOutWithTheMessageType) {
  run([&]() -> asio::awaitable<void> {
    try {
      co_await ide->readFile(std::string("/a"));
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "IDE Protocol _receive_json timed out after 0.05 seconds: readFile");
    }
  });
}

TEST_F(IdeRequestTest, ALateReplyNeverAnswersALaterRequest) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_ANY_THROW(co_await ide->readFile(std::string("/a")));
    reply("readFile", R"({"contents": "stale"})");
    reply("readFile", R"({"contents": "fresh"})");
    EXPECT_EQ(co_await ide->readFile(std::string("/b")), std::string("fresh"));
  });
}

TEST_F(IdeRequestTest, AReplySentTwiceAnswersTheNextRequestOfItsType) {
  run([&]() -> asio::awaitable<void> {
    reply("readFile", R"({"contents": "one"})");
    reply("readFile", R"({"contents": "two"})");
    EXPECT_EQ(co_await ide->readFile(std::string("/a")), std::string("one"));
    EXPECT_EQ(co_await ide->readFile(std::string("/a")), std::string("two"));
  });
}

TEST_F(IdeRequestTest, GetUserSecretNeverFails) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string(""));
    reply("getUserSecret", R"({"value": "late"})");  // the answer to the request that gave up
    reply("getUserSecret", R"({"value": 5})");
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string(""));
    reply("getUserSecret", R"({"value": "sk"})");
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("sk"));
  });
  EXPECT_EQ(log.count(LogLevel::Debug,
                      "Error getting user secret: IDE Protocol _receive_json timed out after 0.05 seconds: getUserSecret"),
            1u);
}

// The IDE answers each suggestion with a showSuggestion reply: the answers
// decide at once, and only an accepted one makes the result true.
TEST_F(IdeRequestTest, ShowSuggestionsAndWaitTakesTheIdesAnswers) {
  ide->reply_timeout = std::chrono::seconds(30);  // an answer that is not taken would hang the test
  struct Case {
    const char* name;
    std::vector<const char*> answers;
    bool accepted;
  };
  const std::vector<FileEditPtr> suggestions = {std::make_shared<FileEdit>(std::string("/a.py"), Range(), std::string("x")),
                                                 std::make_shared<FileEdit>(std::string("/b.py"), Range(), std::string("y"))};
  std::optional<bool> accepted;
  for (const Case& c : {Case{"the second accepted", {R"({"accepted": false})", R"({"accepted": true})"}, true},
                        Case{"both rejected", {R"({"accepted": false})", R"({"accepted": false})"}, false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto& ws = socket_of(*ide);
    ws.sent.clear();
    accepted.reset();
    run_async(
        ioc,
        [&]() -> asio::awaitable<void> {
          asio::co_spawn(
              ioc,
              [&]() -> asio::awaitable<void> {
                co_await wait_until([&] { return ws.sent.size() == 2; });
                for (const char* answer : c.answers) reply("showSuggestion", answer);
              },
              asio::detached);
          accepted = co_await ide->showSuggestionsAndWait(suggestions);
        },
        std::chrono::milliseconds(2000));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, c.accepted);
    ASSERT_EQ(ws.sent_types(), (std::vector<std::string>{"showSuggestion", "showSuggestion"}));
    EXPECT_EQ(data_of(ws.sent[0]).at("suggestion").at("filepath"), "/a.py");
    EXPECT_NE(data_of(ws.sent[0]).at("suggestionId"), data_of(ws.sent[1]).at("suggestionId"));
    EXPECT_TRUE(log.messages(LogLevel::Critical).empty()) << "the answers are replies, not unknown messages";
  }
}

// A reply whose data is not an object is still the answer its request waits
// for: the request fails on it at once (getUserSecret with its fallback)
// instead of waiting out its time-out, and nothing is left for the next one.
TEST_F(IdeRequestTest, AReplyWhoseDataIsNotAnObjectFailsItsRequestAtOnce) {
  ide->reply_timeout = std::chrono::seconds(30);
  LogCapture log;
  run_async(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (const char* data : {"[]", R"("sk")", "5", "null"}) {
          reply("getUserSecret", data);
          EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("")) << data;
        }
        reply("readFile", "[1]");
        EXPECT_THROW(co_await ide->readFile(std::string("/a")), std::invalid_argument);
        reply("getUserSecret", R"({"value": "sk"})");
        EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("sk"));
      },
      std::chrono::milliseconds(2000));
  EXPECT_TRUE(log.messages(LogLevel::Critical).empty()) << "a reply is no failed message";
}

// Nobody is left to answer: waiting requests end at once.
TEST_F(IdeRequestTest, RequestsWaitingWhenTheConnectionEndsFailAtOnce) {
  ide->reply_timeout = std::chrono::seconds(5);
  std::string error;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          co_await ide->readFile(std::string("/a"));
        } catch (const std::exception& e) {
          error = e.what();
        }
        ended = true;
      },
      asio::detached);
  run_async(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return ide->sub_queue.waiting("readFile") == 1; });
        ide->connection_ended();
        co_await wait_until([&] { return ended; });
      },
      std::chrono::milliseconds(1000));
  EXPECT_EQ(error, "The IDE connection closed before the IDE answered");
}

TEST_F(IdeRequestTest, SendsOnAClosedSocketAreDropped) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await ide->websocket->close();
    co_await ide->showVirtualFile(std::string("n"), std::string("c"));
  });
  EXPECT_TRUE(socket_of(*ide).sent.empty());
  EXPECT_EQ(log.count(LogLevel::Debug, "Tried to send message, but websocket is disconnected: showVirtualFile"), 1u);
}

TEST_F(IdeRequestTest, NotificationsWithoutASessionAreDroppedAndBadOnesFailTheirTask) {
  LogCapture log;
  for (const char* frame : {
           R"({"messageType": "mainUserInput", "data": {"input": "hi"}})",
           R"({"messageType": "acceptRejectDiff", "data": {"accepted": true}})",
           R"({"messageType": "noSuchType", "data": {}})",
           R"({"messageType": "deleteAtIndex", "data": {"index": "x"}})",
           R"({"messageType": "commandOutput", "data": []})",
       }) {
    ide->dispatch_frame(frame);
  }
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return log.messages(LogLevel::Critical).size() >= 3; }); });
  const auto critical = log.messages(LogLevel::Critical);
  ASSERT_EQ(critical.size(), 3u);
  EXPECT_NE(critical[0].find("Unknown message type noSuchType"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
