/*
 * Tests how the server talks to an IDE over a WebSocket, with an in-memory socket in place of a
 * real one. One group of tests runs a whole connection through serve_ide_connection: it pushes
 * frames, then checks what was sent, what the session manager has registered and how the
 * connection ended. The other group calls request methods on the IDE object directly, while a
 * helper plays the IDE by watching the sent frames and dispatching replies. Replies name their
 * message type but no particular request, which is why many tests deal with late, lost or surplus
 * ones. Nothing moves until run() or run_async() drives the shared event loop, so each check
 * follows a wait for the state it needs.
 */
#include "server/ide_protocol_server.h"

#include <functional>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/session_fixture.h"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Throws if the frame is not JSON or its data is not an object. The object is returned by value,
// since the parsed document is gone when the function ends.
json::object data_of(const std::string& frame) { return json::parse(frame).at("data").as_object(); }

// Fixture for tests of a connection from its handshake to its end. served and failure are shared
// by all connections of a test and describe the one that ended last, so a test that opens several
// has to keep track of which one that was.
class IdeProtocolTest : public SessionTest {
 protected:
  // Serves a connection on an in-memory socket in the background.
  std::shared_ptr<FakeWebSocket> connect(std::map<std::string, std::string> params = {}) {
    auto ws = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/ide/ws", std::move(params));
    // The completion handler runs when the connection has been served to its end. A null
    // exception_ptr means it ended normally, which is what the EXPECT_FALSE(failure) checks rely
    // on.
    asio::co_spawn(ioc, server::serve_ide_connection(ws, manager, status, connection_tasks, start_engine), [this](std::exception_ptr e) {
      served = true;
      failure = e;
    });
    return ws;
  }
  // The IDE's two answers that complete the handshake. The server's own side of it is three
  // frames: connected, workspaceDirectory and uniqueId, each with empty data, so the first frame
  // after the handshake is sent[3].
  void handshake(FakeWebSocket& ws) {
    ws.push(R"({"messageType": "workspaceDirectory", "data": {"workspaceDirectory": "/w"}})");
    ws.push(R"({"messageType": "uniqueId", "data": {"uniqueId": "u1"}})");
  }

  server::AppStatus status;
  // Empty unless a test sets it, which has to happen before connect() hands it to the connection.
  server::SearchEngineStarter start_engine;
  bool served = false;
  std::exception_ptr failure;
};

TEST_F(IdeProtocolTest, HandshakeComesFirstAndHeldBackMessagesFollowIt) {
  auto ws = connect();
  // Pushed ahead of the handshake but answered after it, as sent[3]: the server has to hold the
  // frame back and not drop it.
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
  // This connection named no session, so the server makes up an id: 36 characters of lower-case
  // hexadecimal digits and hyphens.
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
  // Kept to tell the entries apart: both connections use the id s, so a non-null entry alone would
  // not show that the second has replaced the first.
  auto first_ide = manager.registered_ide("s");
  auto second = connect({{"session_id", "s"}});
  handshake(*second);
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return manager.registered_ide(std::string("s")) != first_ide; });
  });
  first->disconnect();
  // served is set by the end of the first connection, as the second is still open.
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  // The older connection ends after the newer one took over its id. Were the entry removed by id
  // alone, the live connection would lose its registration here.
  EXPECT_NE(manager.registered_ide("s"), nullptr);
  second->disconnect();
}

// What comes before the handshake ends is held, up to 64 frames or 1 MiB:
// up to the bound it is all handled after the handshake; one frame past it
// closes the connection, whose handshake then never ends.
TEST_F(IdeProtocolTest, FramesHeldBeforeTheHandshakeAreBounded) {
  // Each of these frames is under 100 bytes, so even 65 of them stay far below 1 MiB and the
  // number of frames alone decides.
  const std::string small = R"({"messageType": "setFileOpen", "data": {"filepath": "/a.py", "open": true}})";
  // Builds a valid frame of exactly the given number of bytes by padding the output text. The size
  // must be at least that of head and tail together, or the unsigned subtraction would wrap
  // around.
  const auto of_size = [](std::size_t bytes) {
    const std::string head = R"({"messageType": "commandOutput", "data": {"output": ")";
    const std::string tail = "\"}}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    bool closed;
  };
  // Each bound is tried exactly and one past it. By size that is 524288 + 524288 = 1048576 bytes,
  // which is still allowed, and 524288 + 524289 = 1048577, which is not.
  const Case cases[] = {
      {"64 frames", std::vector<std::string>(server::kMaxHeldFrames, small), false},
      {"65 frames", std::vector<std::string>(server::kMaxHeldFrames + 1, small), true},
      {"1 MiB", {of_size(server::kMaxHeldBytes / 2), of_size(server::kMaxHeldBytes / 2)}, false},
      {"1 MiB and a byte", {of_size(server::kMaxHeldBytes / 2), of_size(server::kMaxHeldBytes / 2 + 1)}, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The case before left this true, and the waits below would return at once on the old value.
    served = false;
    auto ws = connect();
    for (const std::string& frame : c.frames) ws->push(frame);
    handshake(*ws);
    if (c.closed) {
      run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
      EXPECT_FALSE(failure) << c.what;
      EXPECT_EQ(ws->close_code, server::kClosePolicyViolation) << c.what;
      EXPECT_EQ(ws->close_reason, server::kHandshakeOverflowReason) << c.what;
      EXPECT_EQ(log.count(LogLevel::Warning, "Closing the IDE connection from 127.0.0.1:50000: more than 64 messages "
                                             "or 1048576 bytes came before its handshake ended"),
                1u)
          << c.what;
      // The three frames are the server's own part of the handshake; a held setFileOpen that had
      // been handled would have added an answer.
      EXPECT_EQ(ws->sent.size(), 3u) << c.what << ": nothing held was handled";
    } else {
      // 64 setFileOpen frames bring 64 answers, so 67 sent frames in all. The two commandOutput
      // frames bring none, so for them the debug records, one per frame, show that they were
      // handled.
      const std::size_t answers = c.frames.size() > 2 ? c.frames.size() : 0;  // setFileOpen is sent back
      run([&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return ws->sent.size() >= 3 + answers && log.count(LogLevel::Debug, "Received IDE message: " +
            std::string(c.frames.size() > 2 ? "setFileOpen" : "commandOutput")) == c.frames.size(); });
      });
      EXPECT_FALSE(ws->server_closed()) << c.what;
      ws->disconnect();
      run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
      EXPECT_FALSE(failure) << c.what;
    }
  }
}

// The search engine is started beside the handshake: an engine that takes
// long or fails to start holds up nothing, and its failure is only logged.
TEST_F(IdeProtocolTest, TheSearchEngineStartsBesideTheHandshake) {
  LogCapture log;
  int starts = 0;
  bool release = false;
  // The starter refers to locals of the test, so the test must not return while it still runs; the
  // wait for its log record below sees to that.
  start_engine = [&]() -> asio::awaitable<void> {
    ++starts;
    co_await wait_until([&] { return release; });
    throw std::runtime_error("digest mismatch");
  };
  auto ws = connect();
  handshake(*ws);
  ws->push(R"({"messageType": "getSessionId", "data": {}})");
  // The fourth frame, the answer to getSessionId, must arrive while the starter is still waiting
  // for release.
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
  // The starter's exception was logged and must not show up as the connection's own failure.
  EXPECT_FALSE(failure);
}

TEST_F(IdeProtocolTest, AFrameThatIsNotJsonEndsTheConnection) {
  auto ws = connect();
  handshake(*ws);
  ws->push("{not json");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  // Unlike a well-formed message of an unknown type, which is counted and survived, a frame that
  // cannot be parsed ends serve_ide_connection with an exception.
  EXPECT_TRUE(failure);
  EXPECT_TRUE(ws->server_closed());
}

// Failing messages of one kind show as one error node that counts them; one
// past the limit closes the connection (1008) with one warning.
TEST_F(IdeProtocolTest, FailingMessagesCountOnOneNodeAndAFloodClosesTheConnection) {
  // Set before connect(), so that the limit holds for the whole connection.
  manager.peer_limits.bad_message_limit = 40;
  auto ws = connect({{"session_id", "s"}});
  handshake(*ws);
  // Once the session id is answered the session must exist, so the failures that follow have a
  // history in which their node can appear.
  ws->push(R"({"messageType": "getSessionId", "data": {}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return ws->sent.size() >= 4; }); });
  server::SessionPtr session = manager.find_session("s");
  ASSERT_NE(session, nullptr);
  // Gives null for an empty timeline or a last node of another kind, so the wait below can poll it
  // from the start.
  auto error_node = [&]() -> std::shared_ptr<InternalErrorObservation> {
    const auto& timeline = session->autopilot->history->timeline;
    return timeline.empty() ? nullptr : std::dynamic_pointer_cast<InternalErrorObservation>(timeline.back()->observation);
  };

  LogCapture log;
  // Exactly the limit: 40 failures are still tolerated, and they share one node whose title
  // carries the count.
  for (int i = 0; i < 40; ++i) ws->push(R"({"messageType": "noSuchType", "data": {}})");
  run([&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return error_node() && error_node()->title == "Error in the Tavrel server (\u00d740)"; });
  });
  EXPECT_EQ(session->autopilot->history->timeline.size(), 1u);
  EXPECT_FALSE(ws->server_closed());

  // The 41st failure, and of another kind: the limit covers failing messages of all kinds
  // together, while the nodes are kept per kind.
  ws->push(R"({"messageType": "deleteAtIndex", "data": {"index": "x"}})");
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return served; }); });
  EXPECT_EQ(ws->close_code, server::kClosePolicyViolation);
  EXPECT_EQ(log.count(LogLevel::Warning,
                      "Closing the IDE connection of session s: more than 40 of its messages failed within 10 seconds"),
            1u);
}

// Fixture for requests made on the IDE object itself, without a handshake or a serving loop. Sent
// frames collect in the fake socket, and replies go in through dispatch_frame.
class IdeRequestTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ide = make_ide();
    // Short, so that requests left unanswered on purpose fail quickly. Tests in which a time-out
    // would hide the effect they look for raise it to seconds.
    ide->reply_timeout = std::chrono::milliseconds(50);
  }
  // The data is pasted in as raw JSON, so a test can also send arrays, numbers or null where an
  // object is expected.
  void reply(const std::string& type, const std::string& data) {
    ide->dispatch_frame(R"({"messageType": ")" + type + R"(", "data": )" + data + "}");
  }
  // Plays the IDE for requests of `type`: the n-th one the server sends is
  // answered at once with the frames of answers[n] (none: never answered).
  void answer_requests(const std::string& type, std::vector<std::vector<std::string>> answers) {
    // The lambda owns copies of the type and the answers, and co_spawn keeps it until the
    // coroutine ends, so the caller's arguments may go out of scope.
    asio::co_spawn(
        ioc,
        [this, type, answers]() -> asio::awaitable<void> {
          auto& ws = socket_of(*ide);
          // Starts behind the frames already sent when the helper first runs; those are never
          // answered.
          std::size_t seen = ws.sent.size();
          std::size_t next = 0;
          while (next < answers.size()) {
            co_await wait_until([&] { return ws.sent.size() > seen; });
            for (; seen < ws.sent.size() && next < answers.size(); ++seen) {
              // Frames of other types are passed over without using up an answer, so helpers for
              // several types can run side by side.
              if (json::parse(ws.sent[seen]).at("messageType") != type.c_str()) continue;
              // An empty entry dispatches nothing but still uses up its request: {{}, {a, b}}
              // leaves the first request unanswered and answers the second with a and then b.
              for (const std::string& data : answers[next]) reply(type, data);
              ++next;
            }
          }
        },
        asio::detached);
  }
  std::shared_ptr<server::IdeProtocolServer> ide;
};

TEST_F(IdeRequestTest, RequestsSendTheirMessageAndReturnTheReply) {
  answer_requests("readFile", {{R"({"contents": "text"})"}});
  answer_requests("runCommand", {{"{}"}});
  answer_requests("openFiles", {{R"({"openFiles": ["/a", "/b"]})"}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await ide->readFile(std::string("/a")), std::string("text"));
    // A reply without output counts as empty output. A missing openFiles, in contrast, is an
    // error, as a later test shows.
    EXPECT_EQ(co_await ide->runCommand(std::string("ls")), std::string(""));
    const std::vector<std::string> files = co_await ide->getOpenFiles();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.back(), "/b");
  });
  auto& ws = socket_of(*ide);
  ASSERT_EQ(ws.sent.size(), 3u);
  // Compared as text, so the spaces after colons and commas are part of what is checked.
  EXPECT_EQ(ws.sent[0], R"({"messageType": "readFile", "data": {"filepath": "/a"}})");
  EXPECT_EQ(ws.sent[1], R"({"messageType": "runCommand", "data": {"command": "ls"}})");
}

TEST_F(IdeRequestTest, EditFileRepliesNestedOrSideBySideAndCommandsWithTheirExitStatus) {
  const std::string edit =
      R"({"filepath": "/w/a.py", "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},)"
      R"( "replacement": "y"})";
  // The IDE's form, and the terminal client's (the two members side by side).
  answer_requests("editFile", {{R"({"fileEdit": {"fileEdit": )" + edit + R"(, "fileContents": "x\n"}})"},
                               {R"({"fileEdit": )" + edit + R"(, "fileContents": "x\n"})"}});
  answer_requests("runCommand", {{R"({"output": "1 failed", "exitStatus": 1})"}, {R"({"output": "ok"})"}});
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto reply = co_await ide->editFile(std::make_shared<FileEdit>("/w/a.py", Range::from_shorthand(0, 0, 0, 1), "y"));
      EXPECT_EQ(reply->fileContents, "x\n") << i;
      EXPECT_EQ(reply->fileEdit->replacement, "y") << i;
    }
    auto failed = co_await ide->runCommandWithStatus(std::string("pytest"));
    EXPECT_EQ(failed.output, "1 failed");
    EXPECT_EQ(failed.exit_status, 1);
    auto unknown = co_await ide->runCommandWithStatus(std::string("ls"));
    EXPECT_EQ(unknown.output, "ok");
    // A reply without exitStatus leaves the status empty; it must not turn into 0, which would
    // read as success.
    EXPECT_FALSE(unknown.exit_status);
  });
}

TEST_F(IdeRequestTest, ARepliesThatDoNotValidateFailTheRequest) {
  // The reply has the right type and the expected member, but a number where a string belongs. The
  // second one lacks its member altogether.
  answer_requests("readFile", {{R"({"contents": 3})"}});
  answer_requests("openFiles", {{R"({})"}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_THROW(co_await ide->readFile(std::string("/a")), std::invalid_argument);
    EXPECT_THROW(co_await ide->getOpenFiles(), std::invalid_argument);
  });
}

TEST_F(IdeRequestTest, AnUnansweredRequestTimesOutWithTheMessageType) {
  run([&]() -> asio::awaitable<void> {
    try {
      co_await ide->readFile(std::string("/a"));
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      // The time-out of 50 ms appears as 0.05 seconds, followed by the message type.
      EXPECT_STREQ(e.what(), "IDE Protocol _receive_json timed out after 0.05 seconds: readFile");
    }
  });
}

TEST_F(IdeRequestTest, ALateReplyNeverAnswersALaterRequest) {
  // The first request's answer comes while the second one waits, just
  // before the second one's own.
  answer_requests("readFile", {{}, {R"({"contents": "stale"})", R"({"contents": "fresh"})"}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_ANY_THROW(co_await ide->readFile(std::string("/a")));
    // Two replies arrive during this request. The first is charged to the request for /a that gave
    // up, so stale is discarded and fresh is returned.
    EXPECT_EQ(co_await ide->readFile(std::string("/b")), std::string("fresh"));
  });
}

// An IDE that never answers one request and answers every later one at
// once: its lost reply costs at most one more request, and no request gets
// another's answer.
TEST_F(IdeRequestTest, ALostReplyCostsAtMostOneMoreRequest) {
  std::vector<std::vector<std::string>> answers = {{}};
  // The request for /i is answered with the text i, so a result that belongs to another request
  // can be recognised at once.
  for (int i = 1; i <= 5; ++i) answers.push_back({R"({"contents": ")" + std::to_string(i) + R"("})"});
  answer_requests("readFile", answers);
  std::vector<std::string> results;
  run([&]() -> asio::awaitable<void> {
    EXPECT_ANY_THROW(co_await ide->readFile(std::string("/0")));
    for (int i = 1; i <= 5; ++i) {
      try {
        results.push_back(co_await ide->readFile("/" + std::to_string(i)));
      } catch (const std::runtime_error&) {
        results.push_back("failed");
      }
    }
  });
  ASSERT_EQ(results.size(), 5u);
  // The first reply to arrive may be taken for the lost one, which leaves request 1 to time out.
  // Either outcome is accepted, but not a wrong text.
  EXPECT_TRUE(results[0] == "1" || results[0] == "failed") << results[0];
  // If the replies had shifted by one, request 2 would return 1, and so on to the end; from the
  // second request on, each must have its own answer.
  EXPECT_EQ(std::vector<std::string>(results.begin() + 1, results.end()),
            (std::vector<std::string>{"2", "3", "4", "5"}));
}

// A reply expected after its request gave up expires: one that never comes
// does not take the answer of a request made much later.
TEST_F(IdeRequestTest, ALateReplyIsNoLongerExpectedAfterItsGracePeriod) {
  ide->late_reply_grace = std::chrono::milliseconds(20);
  answer_requests("readFile", {{}, {R"({"contents": "fresh"})"}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_ANY_THROW(co_await ide->readFile(std::string("/a")));
    // 40 ms is twice the grace period, so the server has stopped expecting a reply for /a and
    // gives the next one to /b.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(40));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(co_await ide->readFile(std::string("/b")), std::string("fresh"));
  });
}

// A request whose task is cancelled (its step deleted, its session
// replaced) gives up like one that timed out: its reply, when it comes,
// answers no later request. getUserSecret passes the cancellation on
// instead of answering "".
TEST_F(IdeRequestTest, ACancelledRequestsReplyNeverAnswersALaterRequest) {
  // Far longer than the 2 seconds the event loop gets below, so nothing but the cancellation can
  // end the first request.
  ide->reply_timeout = std::chrono::seconds(30);
  struct Case {
    std::string type;
    std::function<asio::awaitable<std::string>()> request;
    std::string stale;
    std::string fresh;
  };
  const std::vector<Case> cases = {
      {"readFile", [&] { return ide->readFile(std::string("/a")); }, R"({"contents": "stale"})",
       R"({"contents": "fresh"})"},
      {"getUserSecret", [&] { return ide->getUserSecret(std::string("K")); }, R"({"value": "stale"})",
       R"({"value": "fresh"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TaskGroup step(server_tasks, "step");
    std::optional<std::string> first;
    bool first_ended = false;
    // The lambda captures nothing and takes what it needs as parameters, so the coroutine does not
    // depend on the temporary closure. Both references point to objects that outlive the task.
    step.spawn([](std::optional<std::string>& out, const Case& c) -> asio::awaitable<void> {
                 out = co_await c.request();
               }(first, c),
               "request", [&](std::exception_ptr, bool) { first_ended = true; });
    // The cancelled request's answer comes while the next one waits.
    answer_requests(c.type, {{}, {c.stale, c.fresh}});
    std::string second;
    run_async(
        ioc,
        [&]() -> asio::awaitable<void> {
          // Cancelling before the request waits for its reply would test nothing, as no reply
          // would be outstanding then.
          co_await wait_until([&] { return ide->sub_queue.waiting(c.type) == 1; });
          step.cancel();
          co_await wait_until([&] { return first_ended; });
          second = co_await c.request();
        },
        std::chrono::milliseconds(2000));
    // Still empty because the cancellation left the request as an exception. Had getUserSecret
    // treated it like other failures, an empty string would be stored here.
    EXPECT_FALSE(first.has_value()) << *first;
    EXPECT_EQ(second, "fresh");
  }
}

// Replies to requests nobody made (or answered already) are dropped, not
// kept for the next request; each burst of them is one debug record.
TEST_F(IdeRequestTest, RepliesNobodyWaitsForAreDroppedAndLoggedOncePerBurst) {
  ide->unwanted_reply_log_span = std::chrono::milliseconds(50);
  LogCapture log;
  // Three runCommand replies and one readFile reply. That the last has an array as data makes no
  // difference: it is dropped and counted like the others.
  const std::string first_burst = "Dropped 4 IDE replies that no request waited for (runCommand, readFile)";
  const std::string second_burst = "Dropped 1 IDE reply that no request waited for (readFile)";
  answer_requests("readFile", {{R"({"contents": "one"})", R"({"contents": "two"})"}, {R"({"contents": "three"})"}});
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) reply("runCommand", R"({"output": "unasked"})");
    reply("readFile", "[]");
    // Waits until the first burst is logged, so that the surplus reply below starts a new burst
    // and does not raise this count to five.
    co_await wait_until([&] { return log.count(LogLevel::Debug, first_burst) == 1; });
    // Sent twice for one request: the second one answers nothing.
    EXPECT_EQ(co_await ide->readFile(std::string("/a")), std::string("one"));
    // The leftover two must not be waiting here: the second request gets three, its own answer.
    EXPECT_EQ(co_await ide->readFile(std::string("/b")), std::string("three"));
    co_await wait_until([&] { return log.count(LogLevel::Debug, second_burst) == 1; });
  });
  // Four from the first burst and the surplus two, which makes five.
  EXPECT_EQ(ide->unwanted_replies(), 5u);
  EXPECT_EQ(log.count(LogLevel::Debug, first_burst), 1u);
  EXPECT_EQ(ide->sub_queue.pending("readFile") + ide->sub_queue.pending("runCommand"), 0u);
}

TEST_F(IdeRequestTest, GetUserSecretNeverFails) {
  LogCapture log;
  // The first request is answered late, while the second one waits.
  answer_requests("getUserSecret", {{}, {R"({"value": "late"})", R"({"value": 5})"}, {R"({"value": "sk"})"}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string(""));
    // Receives late, which is charged to the request before it, and then its own answer, a number.
    // That is no valid secret, so the result is empty again.
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string(""));
    EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("sk"));
  });
  // Just the first request timed out; the second failed on its reply and the third succeeded,
  // hence one such record.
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
    // Cleared for each case, since the helper waits for exactly two sent frames and would
    // otherwise count those of the case before.
    ws.sent.clear();
    accepted.reset();
    run_async(
        ioc,
        [&]() -> asio::awaitable<void> {
          // The answers come from a task of their own, because showSuggestionsAndWait does not
          // return until it has them. The task waits for both suggestions to be sent and then
          // replies in the order of the case.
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
  const std::vector<std::string> not_objects = {"[]", R"("sk")", "5", "null"};
  std::vector<std::vector<std::string>> secrets;
  // One request for each malformed reply and a last one with a proper object. The helper answers
  // in order, so the n-th call below meets the n-th entry.
  for (const std::string& data : not_objects) secrets.push_back({data});
  secrets.push_back({R"({"value": "sk"})"});
  answer_requests("getUserSecret", secrets);
  answer_requests("readFile", {{"[1]"}});
  run_async(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (const std::string& data : not_objects) {
          EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("")) << data;
        }
        EXPECT_THROW(co_await ide->readFile(std::string("/a")), std::invalid_argument);
        // Would fail if one of the malformed replies had been left queued, or if a request that
        // failed on one were still owed a reply.
        EXPECT_EQ(co_await ide->getUserSecret(std::string("OPENAI_API_KEY")), std::string("sk"));
      },
      std::chrono::milliseconds(2000));
  EXPECT_TRUE(log.messages(LogLevel::Critical).empty()) << "a reply is no failed message";
}

// Nobody is left to answer: waiting requests end at once.
TEST_F(IdeRequestTest, RequestsWaitingWhenTheConnectionEndsFailAtOnce) {
  // Longer than the one second the event loop gets below, so a request that merely timed out could
  // not make this test pass.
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
        // The connection may end only after the request is registered as waiting, as it is the
        // waiting ones that have to be woken.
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
    // The send after this must neither throw nor reach the socket; a debug record with the message
    // type is its one trace.
    co_await ide->websocket->close();
    co_await ide->showVirtualFile(std::string("n"), std::string("c"));
  });
  EXPECT_TRUE(socket_of(*ide).sent.empty());
  EXPECT_EQ(log.count(LogLevel::Debug, "Tried to send message, but websocket is disconnected: showVirtualFile"), 1u);
}

TEST_F(IdeRequestTest, NotificationsWithoutASessionAreDroppedAndBadOnesFailTheirTask) {
  LogCapture log;
  // The first two need a session and are dropped without one. The other three fail: an unknown
  // type, an index that is not a number, and data that is not an object.
  for (const char* frame : {
           R"({"messageType": "mainUserInput", "data": {"input": "hi"}})",
           R"({"messageType": "acceptRejectDiff", "data": {"accepted": true}})",
           R"({"messageType": "noSuchType", "data": {}})",
           R"({"messageType": "deleteAtIndex", "data": {"index": "x"}})",
           R"({"messageType": "commandOutput", "data": []})",
       }) {
    // dispatch_frame itself returns normally even for the bad frames. Their failures surface in
    // tasks, so the loop has to run before the log can be checked.
    ide->dispatch_frame(frame);
  }
  run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return log.messages(LogLevel::Critical).size() >= 3; }); });
  const auto critical = log.messages(LogLevel::Critical);
  // The wait above accepts three or more records; this pins the number, so a dropped notification
  // that was logged as critical would be noticed.
  ASSERT_EQ(critical.size(), 3u);
  EXPECT_NE(critical[0].find("Unknown message type noSuchType"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
