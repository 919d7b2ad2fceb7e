// The client's IDE side against a scripted server: the server's requests go
// out over a real WebSocket and the replies, the files on disk and what the
// terminal was asked are checked.
#include "client/ide_side.h"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/ws_client.h"
#include "libs/util/logging.h"
#include "libs/util/text/json_writer.h"
#include "server/http_server.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace tavrel::client {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tavrel::testing::TempDir;
using tavrel::testing::wait_until;

// Strings come back without quotes, anything else as its JSON text, so one helper compares both
// kinds: the member "s-123" gives s-123, and the boolean false gives the word false, which the
// checks of "accepted" rely on.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// Builds the one message shape both directions share, {"messageType": ..., "data": ...}. The
// fixture's send() wraps the scripted server's requests in it, and the callback handed to IdeSide
// wraps the client's replies.
std::string envelope(std::string type, json::value data) {
  json::object o;
  o["messageType"] = std::move(type);
  o["data"] = std::move(data);
  return to_json_text(o);
}

// The terminal, scripted: answers to questions are taken from a list.
class ScriptedUi : public IdeUi {
 public:
  void status(std::string line) override { statuses.push_back(std::move(line)); }
  void output(std::string_view text) override { outputs += text; }
  // Records the question and its subject first, then runs on_ask, then takes an answer. The order
  // matters: on_ask sees a count that already includes the open question, and what it does to the
  // disk happens before the caller learns the answer.
  asio::awaitable<std::optional<bool>> confirm(Ask, std::string subject, std::string question) override {
    questions.push_back(question);
    subjects.push_back(subject);
    // What happens while the question is open (the user edits the file).
    if (on_ask) on_ask(questions.size());
    // A script that has run out stands for a client with nobody to ask. This is a third result
    // beside yes and no, so a test that sets one answer and triggers two questions gets nullopt
    // for the second.
    if (answers.empty()) co_return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  // Returns without suspending for a reader; tests wait for `pages` to fill, then compare the
  // title and contents that were passed in.
  asio::awaitable<void> page(std::string title, std::string contents) override {
    pages.emplace_back(std::move(title), std::move(contents));
    co_return;
  }
  // Keeps each redraw as its own entry, so the size of live_draws says how many times the diff was
  // drawn and back() is the newest state.
  void live(std::vector<std::string> lines) override { live_draws.push_back(std::move(lines)); }
  void end_live() override { ++live_ends; }

  // Joins the status lines, each ended by a newline, so that a test can look for a piece of text
  // without knowing which line carries it or how many came before.
  std::string all_statuses() const {
    std::string s;
    for (const auto& l : statuses) s += l + "\n";
    return s;
  }

  std::vector<std::string> statuses;
  std::string outputs;
  std::vector<std::string> questions;
  std::vector<std::string> subjects;
  // Called with the number of questions asked so far, the open one included: 1 for the first. The
  // count runs on through the whole test, so a second scenario in the same test starts where the
  // first one stopped.
  std::function<void(std::size_t)> on_ask;
  // Taken from the front, one entry per question. Assigning a new list replaces whatever is left
  // over from an earlier step.
  std::deque<std::optional<bool>> answers;
  std::vector<std::pair<std::string, std::string>> pages;
  std::vector<std::vector<std::string>> live_draws;
  int live_ends = 0;
};

// Puts a real HttpServer, a real client connection and the IdeSide under test on one io_context. A
// request goes from send() through the WebSocket to read_loop() and IdeSide::handle(); the reply
// comes back through the callback given to IdeSide and lands in received_, where reply_after()
// picks it up by index. A test has to await connect() before it uses send() or ide_, as both
// depend on pointers that are null until then.
class IdeSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().set_stderr_enabled(false);
    // The server's end only collects. It publishes the connection in server_ws_, which connect()
    // waits for, then appends each parsed message to received_ until receive() gives an empty
    // optional at the end of the connection.
    app_.mount_websocket("/ide/ws", {[this](std::shared_ptr<server::WebSocketConnection> ws) -> asio::awaitable<void> {
                                       server_ws_ = ws;
                                       while (auto m = co_await ws->receive()) {
                                         received_.push_back(json::parse(*m));
                                       }
                                     },
                                     {}});
    server_ = std::make_unique<server::HttpServer>(ioc_, app_);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // connect() asks the server which one it got.
    server_->listen(0);
    workspace_.put("a.py", "one\ntwo\nthree\nfour\n");
    workspace_.put("sub/b.txt", "bee\n");
  }
  // The logger is shared by the process, so the switch made in SetUp() has to be undone here or
  // later tests would run without its stderr output.
  void TearDown() override { logger().set_stderr_enabled(true); }

  // Turns a path relative to the workspace into the full one. It only joins and checks nothing, so
  // it also builds paths that climb out again, such as ws("../../etc/passwd").
  std::string ws(const std::string& rel) const { return workspace_ / rel; }

  // Connects the client's IDE side to the scripted server.
  asio::awaitable<void> connect() {
    const std::string target = "/ide/ws";
    client_ws_ = co_await connect_websocket(server_->port(), target);
    IdeSideSettings settings;
    settings.workspace = workspace_.path().string();
    settings.unique_id = "client-id-1";
    // The server's openFiles and visibleFiles requests are both expected to give back exactly this
    // list.
    settings.open_files = {ws("a.py")};
    // Edits under this folder are written without a question, which
    // EditsWaitForAYesButInTheGlobalFolder checks against the workspace, where a yes is needed.
    settings.extra_folders = {global_.path().string()};
    // Replaces the real environment, so results do not depend on the machine running the tests:
    // one key has a value and every other one is unset.
    settings.getenv = [](const std::string& key) -> std::optional<std::string> {
      if (key == "OPENAI_API_KEY") return "sk-very-secret";
      return std::nullopt;
    };
    // client_ws_ and ide_ must both be set before read_loop() is spawned, since the loop uses the
    // two pointers without checking them.
    ide_ = std::make_unique<IdeSide>(ioc_.get_executor(), settings, ui_, Style(false),
                                     [this](std::string type, json::value data) {
                                       client_ws_->send(envelope(std::move(type), std::move(data)));
                                     });
    asio::co_spawn(ioc_, read_loop(), asio::detached);
    // The client's side of the handshake can finish before the server's handler has run. Without
    // this wait the first send() could use a null server_ws_.
    co_await wait_until([this] { return server_ws_ != nullptr; });
  }

  // Hands each message to its own detached handle() and goes straight back to reading, so a
  // handler waiting on a question does not hold up later messages. The order of replies is
  // therefore IdeSide's doing, not this loop's. `ide_` is looked up anew for each message, so a
  // test may replace the object after connect().
  asio::awaitable<void> read_loop() {
    // A copy of the shared pointer keeps the connection alive for as long as the loop is suspended
    // in receive().
    auto conn = client_ws_;
    while (auto text = co_await conn->receive()) {
      auto m = json::parse(*text).as_object();
      asio::co_spawn(ioc_, ide_->handle(std::string(m["messageType"].as_string()), m["data"]), asio::detached);
    }
  }

  // Sends a message of the server (messages leave in call order) and
  // returns the count of client messages so far. Kept out of co_await
  // expressions: g++ 12 cannot keep their literal temporaries.
  std::size_t send(std::string type, json::value data) {
    // Counted before the message is spawned, so a reply can only land at this index or later and
    // reply_after() cannot miss it.
    const std::size_t before = received_.size();
    asio::co_spawn(ioc_, server_ws_->send(envelope(std::move(type), std::move(data))), asio::detached);
    return before;
  }

  // The first client message after `before` of them.
  asio::awaitable<json::object> reply_after(std::size_t before) {
    // Picks the message at index `before`, not the latest one: with 3 messages received before the
    // send, the reply is received_[3]. Anything the client sends on its own in between would be
    // taken for the reply, so callers let earlier traffic settle first.
    co_await wait_until([this, before] { return received_.size() > before; });
    co_return received_[before].as_object();
  }

  // Declared first and so destroyed last: the server, the connections and the IdeSide below are
  // all tied to this context and must be gone before it.
  asio::io_context ioc_;
  server::Application app_;
  std::unique_ptr<server::HttpServer> server_;
  // Null until the server's handler has accepted the client; send() uses it unchecked.
  std::shared_ptr<server::WebSocketConnection> server_ws_;
  // Messages from the client in order of arrival. Nothing is removed during a test, so an index
  // taken earlier stays right, but a reference into the vector may dangle once another message is
  // appended.
  std::vector<json::value> received_;
  std::shared_ptr<WsConnection> client_ws_;
  TempDir workspace_;
  ScriptedUi ui_;
  // Declared after ui_, which it is given at construction, so it is destroyed before the scripted
  // terminal.
  std::unique_ptr<IdeSide> ide_;
  TempDir global_;  // the global folder (~/.tavrel)
  TempDir elsewhere_;  // a folder outside both
};

// Tests run from the build folder, which holds no workspace file: a
// relative path read from there would not be the workspace's.
class CurrentFolder {
 public:
  // Remembers the old folder before switching. The current folder belongs to the whole process, so
  // the object must live only as long as the test needs it.
  explicit CurrentFolder(const std::filesystem::path& p) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  // Restores the folder on every way out of the scope, an exception included. In a test body this
  // runs before the fixture's temporary folders are destroyed, so none of them goes away while it
  // is still the current one.
  ~CurrentFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST_F(IdeSideTest, HandshakeAndSessionId) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    std::string got;
    // Set before the server sends the id, so the call cannot be missed; the test then waits for
    // the callback instead of a reply.
    ide_->on_session_id = [&](const std::string& id) { got = id; };
    const std::size_t sent1 = send("workspaceDirectory", json::object());
    auto reply = co_await reply_after(sent1);
    EXPECT_EQ(text(reply["messageType"]), "workspaceDirectory");
    EXPECT_EQ(text(reply["data"].at("workspaceDirectory")), workspace_.path().string());
    // A fresh index for each request: reusing sent1 would return the first reply again.
    const std::size_t sent2 = send("uniqueId", json::object());
    reply = co_await reply_after(sent2);
    EXPECT_EQ(text(reply["data"].at("uniqueId")), "client-id-1");
    send("connected", json::object());
    send("getSessionId", json::object{{"sessionId", "s-123"}});
    co_await wait_until([&] { return !got.empty(); });
    EXPECT_EQ(got, "s-123");
    EXPECT_EQ(ide_->session_id(), "s-123");
  });
}

TEST_F(IdeSideTest, ReadsFilesInsideTheWorkspaceOnly) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    const std::size_t sent3 = send("readFile", json::object{{"filepath", ws("a.py")}});
    auto reply = co_await reply_after(sent3);
    EXPECT_EQ(text(reply["data"].at("contents")), "one\ntwo\nthree\nfour\n");
    // Missing files and files outside the workspace get a reply the server
    // rejects at once, without the member it needs.
    const std::size_t sent4 = send("readFile", json::object{{"filepath", ws("missing.py")}});
    reply = co_await reply_after(sent4);
    EXPECT_FALSE(reply["data"].as_object().contains("contents"));
    EXPECT_THAT(std::string(reply["data"].at("error").as_string()), HasSubstr("no such file"));
    // Starts with the workspace's own path and leaves it through "..", so comparing the start of
    // the text alone would let it pass. The next request names an outside file directly.
    const std::size_t sent5 = send("readFile", json::object{{"filepath", ws("../../etc/passwd")}});
    reply = co_await reply_after(sent5);
    EXPECT_FALSE(reply["data"].as_object().contains("contents"));
    const std::size_t sent6 = send("readFile", json::object{{"filepath", "/etc/passwd"}});
    reply = co_await reply_after(sent6);
    EXPECT_FALSE(reply["data"].as_object().contains("contents"));
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("outside the workspace"));
  });
}

TEST_F(IdeSideTest, EditFileChangesTheDiskAndRepliesWithTheOldText) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    // Written once the user said yes to the change shown.
    ui_.answers = {true};
    json::object edit{{"filepath", ws("a.py")},
                      {"range", json::object{{"start", json::object{{"line", 1}, {"character", 0}}},
                                             {"end", json::object{{"line", 1}, {"character", 3}}}}},
                      {"replacement", "TWO"}};
    const std::size_t sent7 = send("editFile", json::object{{"edit", edit}});
    auto reply = co_await reply_after(sent7);
    EXPECT_EQ(workspace_.read("a.py"), "one\nTWO\nthree\nfour\n");
    // The reply carries the text from before the edit, while the disk already has the new one.
    EXPECT_EQ(text(reply["data"].at("fileContents")), "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(reply["data"].at("fileEdit"), edit);
    EXPECT_THAT(ui_.questions, ElementsAre("Write the changes to a.py? [y/N] "));

    // Begins in /tmp but resolves to a file under /etc, outside the workspace and the extra
    // folder. The reply still has to come, only without the fileEdit member that marks an edit as
    // done.
    edit["filepath"] = "/tmp/../etc/hostname-tavrel-test";
    const std::size_t sent8 = send("editFile", json::object{{"edit", edit}});
    reply = co_await reply_after(sent8);
    EXPECT_FALSE(reply["data"].as_object().contains("fileEdit"));
    // A malformed edit, with a number for the path and no range, must also be answered; a handler
    // that gave up without replying would leave reply_after() waiting.
    const std::size_t sent9 = send("editFile", json::object{{"edit", json::object{{"filepath", 3}}}});
    reply = co_await reply_after(sent9);
    EXPECT_FALSE(reply["data"].as_object().contains("fileEdit"));
  });
}

TEST_F(IdeSideTest, OpenFilesSelectionAndSecrets) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    const std::size_t sent10 = send("openFiles", json::object());
    auto reply = co_await reply_after(sent10);
    EXPECT_EQ(reply["data"].at("openFiles"), json::array{json::value(ws("a.py"))});
    const std::size_t sent11 = send("visibleFiles", json::object());
    reply = co_await reply_after(sent11);
    EXPECT_EQ(reply["data"].at("visibleFiles"), json::array{json::value(ws("a.py"))});
    const std::size_t sent12 = send("highlightedCode", json::object());
    reply = co_await reply_after(sent12);
    EXPECT_EQ(reply["data"].at("highlightedCode"), json::array());

    // Lines 2 to 3, counted from 1 as an editor shows them.
    const std::size_t before = received_.size();
    ide_->set_selection({ide_->make_range("a.py", std::make_pair(2, 3))});
    // The push comes from set_selection() and not from a request, so the count is taken by hand
    // above instead of by send().
    co_await wait_until([&] { return received_.size() > before; });
    // A reference into received_ is fine here because it is last used before the next co_await; an
    // append could move the elements.
    const auto& push = received_[before].as_object();
    EXPECT_EQ(text(push.at("messageType")), "highlightedCodePush");
    const auto& pushed = push.at("data").at("highlightedCode").at(0);
    EXPECT_EQ(text(pushed.at("contents")), "two\nthree");
    EXPECT_EQ(pushed.at("range"), json::parse(R"({"start": {"line": 1, "character": 0},
                                                   "end": {"line": 2, "character": 5}})"));
    const std::size_t sent13 = send("highlightedCode", json::object());
    reply = co_await reply_after(sent13);
    EXPECT_EQ(text(reply["data"].at("highlightedCode").at(0).at("filepath")), ws("a.py"));
    // The push carries the selected text, but the reply to a later highlightedCode request names
    // only the file and range.
    EXPECT_FALSE(reply["data"].at("highlightedCode").at(0).as_object().contains("contents"));

    const std::size_t sent14 = send("getUserSecret", json::object{{"key", "OPENAI_API_KEY"}});
    reply = co_await reply_after(sent14);
    EXPECT_EQ(text(reply["data"].at("value")), "sk-very-secret");
    const std::size_t sent15 = send("getUserSecret", json::object{{"key", "OTHER_KEY"}});
    reply = co_await reply_after(sent15);
    EXPECT_EQ(text(reply["data"].at("value")), "");
    // The user is told which key the server asked for, but the value itself must not reach the
    // terminal.
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("OPENAI_API_KEY"));
    EXPECT_THAT(ui_.all_statuses(), Not(HasSubstr("sk-very-secret")));
  });
}

TEST_F(IdeSideTest, SelectionRangesAreChecked) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    // Without a line pair the range is the whole file, final newline included; a range given by
    // lines ends at the last character of its last line, without the newline.
    auto whole = ide_->make_range("sub/b.txt", std::nullopt);
    EXPECT_EQ(whole->contents, "bee\n");
    auto clamped = ide_->make_range("a.py", std::make_pair(3, 99));
    EXPECT_EQ(clamped->contents, "three\nfour");
    EXPECT_THROW(ide_->make_range("a.py", std::make_pair(9, 10)), std::runtime_error);
    EXPECT_THROW(ide_->make_range("nope.py", std::nullopt), std::runtime_error);
    EXPECT_THROW(ide_->make_range("/etc/passwd", std::nullopt), std::runtime_error);
  });
}

TEST_F(IdeSideTest, CommandsRunOnlyOnceConfirmedAndRepliesKeepTheirOrder) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    ui_.answers = {true, false};
    const std::size_t before = received_.size();
    // Both commands are sent without waiting for a reply. The answers are used up in order, yes
    // for the first and no for the second, and the replies must arrive in that order although the
    // first has a shell to run and the second does not.
    send("runCommand", json::object{{"command", "echo hello; pwd; touch ran-1"}});
    send("runCommand", json::object{{"command", "touch ran-2"}});
    co_await wait_until([&] { return received_.size() >= before + 2; });
    // Copies rather than references, since further messages are appended to received_ while the
    // test goes on.
    const auto first = received_[before].as_object();
    const auto second = received_[before + 1].as_object();
    EXPECT_EQ(text(first.at("messageType")), "runCommand");
    // The output of pwd shows that commands start in the workspace, whatever folder the test
    // program runs from.
    EXPECT_EQ(text(first.at("data").at("output")), "hello\n" + workspace_.path().string() + "\n");
    EXPECT_TRUE(std::filesystem::exists(ws("ran-1")));
    EXPECT_THAT(std::string(second.at("data").at("output").as_string()), HasSubstr("did not allow"));
    EXPECT_FALSE(std::filesystem::exists(ws("ran-2")));
    EXPECT_EQ(ui_.questions.size(), 2u);
    EXPECT_THAT(ui_.outputs, HasSubstr("hello"));
    // A command is shown to the user even when it is then refused.
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("$ touch ran-2"));

    // Nobody to ask (no terminal): refused.
    const std::size_t sent16 = send("runCommand", json::object{{"command", "touch ran-3"}});
    auto reply = co_await reply_after(sent16);
    EXPECT_THAT(std::string(reply["data"].at("output").as_string()), HasSubstr("did not allow"));
    EXPECT_FALSE(std::filesystem::exists(ws("ran-3")));
  }, std::chrono::milliseconds(20000));
}

TEST_F(IdeSideTest, DiffIsShownLiveThenAcceptedAndWritten) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    ui_.answers = {true};
    const std::string file = ws("a.py");
    send("setSuggestionsLocked", json::object{{"filepath", file}, {"locked", true}});
    // The replacement grows as the step streams it: first the unfinished "one\nTw", then the full
    // text. Both carry the same file and step, so the second supersedes the first; one question is
    // asked for the pair and one live display ended.
    send("showDiff", json::object{{"filepath", file}, {"replacement", "one\nTw"}, {"step_index", 1}});
    send("showDiff",
                    json::object{{"filepath", file}, {"replacement", "one\nTwo!\nthree\nfour\n"}, {"step_index", 1}});
    co_await wait_until([&] { return ui_.live_draws.size() == 2; });
    EXPECT_THAT(ui_.live_draws.back(), ::testing::Contains("+Two!"));
    EXPECT_THAT(ui_.live_draws.back(), ::testing::Contains("-two"));
    EXPECT_EQ(workspace_.read("a.py"), "one\ntwo\nthree\nfour\n");  // nothing written yet

    const std::size_t before = received_.size();
    // Unlocking the file marks the proposal as complete. This is what ends the live drawing and
    // puts the question.
    send("setSuggestionsLocked", json::object{{"filepath", file}, {"locked", false}});
    co_await wait_until([&] { return received_.size() > before; });
    EXPECT_EQ(ui_.live_ends, 1);
    EXPECT_THAT(ui_.questions, ElementsAre("Accept the changes to a.py? [y/N] "));
    // The question follows the diff at once; no status line comes between.
    EXPECT_THAT(ui_.all_statuses(), Not(HasSubstr("unlocked")));
    // Compared as a whole, so the message may hold no further members.
    EXPECT_EQ(received_[before], json::parse(R"({"messageType": "acceptRejectDiff", "data": {"accepted": true}})"));
    EXPECT_EQ(workspace_.read("a.py"), "one\nTwo!\nthree\nfour\n");
    EXPECT_EQ(ide_->pending_diffs(), 0u);
  });
}

TEST_F(IdeSideTest, RejectedDiffLeavesTheFile) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    ui_.answers = {false};
    const std::string file = ws("a.py");
    // No lock message is sent in this test, so only the states passed to on_state() below can
    // decide when to ask.
    send("showDiff", json::object{{"filepath", file}, {"replacement", "changed\n"}, {"step_index", 0}});
    co_await wait_until([&] { return ui_.live_draws.size() == 1; });
    // A state older than the diff (the step not there yet) decides nothing;
    // the step seen running, then finished, does: the end of the step asks.
    ide_->on_state(read_state(json::parse(R"({"history": {"timeline": [], "current_index": -1}})")));
    EXPECT_EQ(ide_->pending_diffs(), 1u);
    EXPECT_TRUE(ui_.questions.empty());
    const auto running = read_state(json::parse(
        R"({"history": {"timeline": [{"step": {"name": "Edit"}, "active": true}], "current_index": 0}})"));
    const auto done = read_state(json::parse(
        R"({"history": {"timeline": [{"step": {"name": "Edit"}, "active": false}], "current_index": 0}})"));
    // The diff belongs to step 0, the first entry of the timeline. Its "active" going from true to
    // false is the end of the step, and the user is asked then.
    ide_->on_state(running);
    // Taken before the final state is passed in, because the decision it sets off ends in a
    // message to the server.
    const std::size_t before = received_.size();
    ide_->on_state(done);
    co_await wait_until([&] { return received_.size() > before; });
    EXPECT_EQ(text(received_[before].at("data").at("accepted")), "false");
    EXPECT_EQ(workspace_.read("a.py"), "one\ntwo\nthree\nfour\n");
  });
}

TEST_F(IdeSideTest, FailedEditStepAsksNothing) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    const std::string file = ws("a.py");
    const auto running = read_state(json::parse(
        R"({"history": {"timeline": [{"step": {"name": "Edit"}, "active": true}], "current_index": 0}})"));
    // The step is seen running before its diff arrives, the reverse of the order in the test
    // above; both must work.
    ide_->on_state(running);
    send("showDiff", json::object{{"filepath", file}, {"replacement", "half"}, {"step_index", 0}});
    co_await wait_until([&] { return ui_.live_draws.size() == 1; });
    // The step ends here as well, but its observation carries an error, so the half-made
    // replacement is dropped rather than offered.
    ide_->on_state(read_state(json::parse(
        R"({"history": {"timeline": [{"step": {"name": "Edit"}, "active": false,
             "observation": {"title": "Model error", "error": "boom"}}], "current_index": 0}})")));
    // Checked with no co_await after on_state(), so the diff must be dropped before that call
    // returns.
    EXPECT_TRUE(ui_.questions.empty());
    EXPECT_EQ(ide_->pending_diffs(), 0u);
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("nothing was written"));
    EXPECT_EQ(workspace_.read("a.py"), "one\ntwo\nthree\nfour\n");
  });
}

TEST_F(IdeSideTest, PathsAreResolvedInTheWorkspaceAndTheResolvedFileIsOpened) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    // The client runs from another folder that has its own a.py and a secret.
    elsewhere_.put("a.py", "not the workspace's\n");
    elsewhere_.put("secret.txt", "top secret\n");
    CurrentFolder cwd(elsewhere_.path());
    // The link lies in the workspace but its target does not, so a check of the path's text alone
    // would accept it.
    std::filesystem::create_symlink(elsewhere_ / "secret.txt", ws("link-out.txt"));
    // Its target does not exist. Writing through such a link would create the file outside the
    // workspace, which the check for missing.txt near the end watches for.
    std::filesystem::create_symlink(elsewhere_ / "missing.txt", ws("dangling.txt"));
    // A link whose target is inside the workspace stays readable, so links are judged by where
    // they lead and not refused as such.
    std::filesystem::create_symlink(ws("a.py"), ws("link-in.py"));
    struct Read {
      std::string path;
      std::optional<std::string> contents;  // none: refused or missing
    };
    // The three readable entries all lead to the workspace's a.py. The bare "secret.txt" exists
    // only in the current folder, so finding it would mean that relative paths were resolved
    // there.
    const std::vector<Read> reads = {
        {"a.py", "one\ntwo\nthree\nfour\n"},
        {"./sub/../a.py", "one\ntwo\nthree\nfour\n"},
        {"link-in.py", "one\ntwo\nthree\nfour\n"},
        {"secret.txt", std::nullopt},
        {"link-out.txt", std::nullopt},
        {"dangling.txt", std::nullopt},
        {elsewhere_ / "secret.txt", std::nullopt},
        {"../" + elsewhere_.path().filename().string() + "/secret.txt", std::nullopt},
    };
    for (const auto& r : reads) {
      const std::size_t sent = send("readFile", json::object{{"filepath", r.path}});
      auto reply = co_await reply_after(sent);
      // Gives null when the member is absent. The checks below test for that before they read the
      // text.
      const auto* contents = reply["data"].as_object().if_contains("contents");
      if (r.contents) {
        EXPECT_TRUE(contents != nullptr && text(*contents) == *r.contents) << r.path;
      } else {
        EXPECT_EQ(contents, nullptr) << r.path << ": " << (contents ? text(*contents) : "");
      }
    }
    // An edit of a relative path: the workspace's file changes, the current
    // folder's never does; one through a link out is refused.
    ui_.answers = {true};
    json::object edit{{"filepath", "a.py"},
                      {"range", json::object{{"start", json::object{{"line", 0}, {"character", 0}}},
                                             {"end", json::object{{"line", 0}, {"character", 3}}}}},
                      {"replacement", "ONE"}};
    std::size_t sent = send("editFile", json::object{{"edit", edit}});
    co_await reply_after(sent);
    EXPECT_EQ(workspace_.read("a.py"), "ONE\ntwo\nthree\nfour\n");
    EXPECT_EQ(elsewhere_.read("a.py"), "not the workspace's\n");
    // The same three names that were refused for reading must be refused for writing too. No
    // fileEdit in the reply means that no edit was made.
    for (const auto* target : {"secret.txt", "link-out.txt", "dangling.txt"}) {
      edit["filepath"] = target;
      sent = send("editFile", json::object{{"edit", edit}});
      auto reply = co_await reply_after(sent);
      EXPECT_FALSE(reply["data"].as_object().contains("fileEdit")) << target;
    }
    send("showDiff", json::object{{"filepath", "link-out.txt"}, {"replacement", "pwned\n"}, {"step_index", 0}});
    EXPECT_EQ(elsewhere_.read("secret.txt"), "top secret\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere_ / "missing.txt"));
    EXPECT_THROW(ide_->make_range("link-out.txt", std::nullopt), std::runtime_error);
    // The range is read from disk at the time of the call, so it already shows the edit made
    // above.
    EXPECT_EQ(ide_->make_range("a.py", std::nullopt)->contents, "ONE\ntwo\nthree\nfour\n");
  });
}

TEST_F(IdeSideTest, AcceptWritesNothingWhenTheFileChangedMeanwhileAndOffersTheNewDiff) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    const std::string file = ws("a.py");
    // The user appends a line while the first question is open, then
    // accepts the change as it is now.
    ui_.on_ask = [&](std::size_t asked) {
      if (asked == 1) workspace_.put("a.py", "one\ntwo\nthree\nfour\nmine\n");
    };
    // The yes answers a diff that no longer fits the file, so it writes nothing and a new question
    // follows. The no answers that one, which is why the server hears "accepted": false.
    ui_.answers = {true, false};
    std::vector<std::string> changed;
    ide_->on_changed_meanwhile = [&](const std::string& f) { changed.push_back(f); };
    send("showDiff", json::object{{"filepath", file}, {"replacement", "one\nTWO\nthree\nfour\n"}, {"step_index", 0}});
    co_await wait_until([&] { return ui_.live_draws.size() == 1; });
    const std::size_t before = received_.size();
    send("setSuggestionsLocked", json::object{{"filepath", file}, {"locked", false}});
    co_await wait_until([&] { return received_.size() > before; });
    EXPECT_EQ(workspace_.read("a.py"), "one\ntwo\nthree\nfour\nmine\n");
    EXPECT_EQ(text(received_[before].at("data").at("accepted")), "false");
    EXPECT_THAT(changed, ElementsAre(file));
    EXPECT_EQ(ui_.subjects.size(), 2u);
    // gtest's ASSERT macros leave with a plain return, which a coroutine does not allow. The count
    // is therefore checked with EXPECT and followed by co_return, so that subjects[1] is never
    // read out of range.
    if (ui_.subjects.size() != 2u) co_return;
    // The diff asked about the second time is the one from the file as it is
    // now: the line the user added would go.
    EXPECT_THAT(ui_.subjects[1], HasSubstr("-mine"));
    EXPECT_THAT(ui_.subjects[0], Not(HasSubstr("mine")));
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("changed since the change was proposed; nothing was written"));

    // editFile too: the edit is made again on the file as it is now.
    ui_.on_ask = [&](std::size_t asked) {
      // Question 3 is the first one for editFile, as two were asked above. Putting "zero" on top
      // moves each line down by one while that question is open.
      if (asked == 3) workspace_.put("a.py", "zero\none\ntwo\nthree\nfour\nmine\n");
    };
    ui_.answers = {true, true};
    json::object edit{{"filepath", file},
                      {"range", json::object{{"start", json::object{{"line", 1}, {"character", 0}}},
                                             {"end", json::object{{"line", 1}, {"character", 3}}}}},
                      {"replacement", "TWO"}};
    const std::size_t sent = send("editFile", json::object{{"edit", edit}});
    auto reply = co_await reply_after(sent);
    EXPECT_EQ(ui_.questions.size(), 4u);
    EXPECT_EQ(workspace_.read("a.py"), "zero\nTWO\ntwo\nthree\nfour\nmine\n");
    // The old text in the reply is the file as it was just before the write, "zero" included, and
    // not as it was when the edit arrived.
    EXPECT_EQ(text(reply["data"].at("fileContents")), "zero\none\ntwo\nthree\nfour\nmine\n");
  });
}

TEST_F(IdeSideTest, EditsWaitForAYesButInTheGlobalFolder) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    global_.put("welcome.py", "hello\n");
    json::object edit{{"filepath", ws("a.py")},
                      {"range", json::object{{"start", json::object{{"line", 0}, {"character", 0}}},
                                             {"end", json::object{{"line", 0}, {"character", 3}}}}},
                      {"replacement", "ONE\x1b[2K"}};
    // Refused, then nobody to ask: nothing written either time.
    ui_.answers = {false};
    std::size_t sent = send("editFile", json::object{{"edit", edit}});
    auto reply = co_await reply_after(sent);
    EXPECT_FALSE(reply["data"].as_object().contains("fileEdit"));
    sent = send("editFile", json::object{{"edit", edit}});
    reply = co_await reply_after(sent);
    EXPECT_FALSE(reply["data"].as_object().contains("fileEdit"));
    EXPECT_EQ(workspace_.read("a.py"), "one\ntwo\nthree\nfour\n");
    // What the user was shown is what would be written, control included.
    EXPECT_THAT(ui_.subjects[0], HasSubstr("+ONE^[[2K"));
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("+ONE^[[2K"));
    // The server's own folder needs no yes.
    edit["filepath"] = global_ / "welcome.py";
    edit["replacement"] = "HEL";
    // Counted beforehand so that the check at the end can show that no question was added for the
    // extra folder.
    const std::size_t asked = ui_.questions.size();
    sent = send("editFile", json::object{{"edit", edit}});
    reply = co_await reply_after(sent);
    EXPECT_TRUE(reply["data"].as_object().contains("fileEdit"));
    // Characters 0 to 3 of "hello" are replaced by "HEL", and the rest of the line stays: "HELlo".
    EXPECT_EQ(global_.read("welcome.py"), "HELlo\n");
    EXPECT_EQ(ui_.questions.size(), asked);
  });
}

TEST_F(IdeSideTest, SecretsAreOnlyThoseTheClientHolds) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    IdeSideSettings settings;
    settings.workspace = workspace_.path().string();
    // Has a value for whatever key is asked, so a refusal below comes from IdeSide's own choice of
    // keys and not from a variable that happens to be unset.
    settings.getenv = [](const std::string& key) -> std::optional<std::string> { return "value of " + key; };
    // Swaps in a second IdeSide with these settings. No server message has been sent yet, so no
    // handle() of the first one is still running, and read_loop() uses the new object from the
    // next message on.
    ide_ = std::make_unique<IdeSide>(ioc_.get_executor(), settings, ui_, Style(false),
                                     [this](std::string type, json::value data) {
                                       client_ws_->send(envelope(std::move(type), std::move(data)));
                                     });
    // The lower-case spelling of a key that is given out is among those refused, so names are
    // matched with their case.
    for (const auto* key : {"AWS_SECRET_ACCESS_KEY", "GITHUB_TOKEN", "HOME", "openai_api_key", ""}) {
      const std::size_t sent = send("getUserSecret", json::object{{"key", key}});
      auto reply = co_await reply_after(sent);
      EXPECT_EQ(text(reply["data"].at("value")), "") << key;
    }
    const std::size_t sent = send("getUserSecret", json::object{{"key", "OPENAI_API_KEY"}});
    auto reply = co_await reply_after(sent);
    EXPECT_EQ(text(reply["data"].at("value")), "value of OPENAI_API_KEY");
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("GITHUB_TOKEN, which this client does not give"));
  });
}

TEST_F(IdeSideTest, CommandsTheirOutputAndPagesAreShownInert) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    ui_.answers = {true};
    // A command whose end hides behind "erase the line", and output that
    // sets the window's title.
    const std::size_t sent = send("runCommand", json::object{{"command", "printf 'out\\033]0;T\\007\\n' # \x1b[2K"}});
    co_await reply_after(sent);
    // The typed \033 is plain text and stays as it is; only the real escape byte becomes ^[. The
    // status line and the question's subject both have to show it.
    EXPECT_THAT(ui_.all_statuses(), HasSubstr("$ printf 'out\\033]0;T\\007\\n' # ^[[2K"));
    EXPECT_THAT(ui_.subjects.at(0), HasSubstr("# ^[[2K"));
    // In the output the escape byte becomes ^[ and the bell ^G, while the newline is kept so that
    // lines still break.
    EXPECT_EQ(ui_.outputs, "out^[]0;T^G\n");
    send("showVirtualFile", json::object{{"name", "logs\x1b[2J"}, {"contents", "a\rb"}});
    co_await wait_until([&] { return !ui_.pages.empty(); });
    // A lone carriage return is replaced by a visible sign. Left as it is, it would let "b" be
    // drawn over "a" on a terminal. The title is treated like the contents.
    EXPECT_EQ(ui_.pages[0], std::make_pair(std::string("logs^[[2J"), std::string("a␍b")));
  });
}

TEST_F(IdeSideTest, VirtualFilesArePaged) {
  tavrel::testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    co_await connect();
    send("showVirtualFile", json::object{{"name", "tavrel_logs.txt"}, {"contents", "log text"}});
    // Waits on the scripted terminal, as the test looks for no reply to this message.
    co_await wait_until([&] { return !ui_.pages.empty(); });
    EXPECT_EQ(ui_.pages[0], std::make_pair(std::string("tavrel_logs.txt"), std::string("log text")));
  });
}

TEST(WorkspaceFiles, RelativeSortedAndWithoutToolFolders) {
  TempDir root;
  for (const auto* f : {"main.py", "src/util.py", "src/deep/x.c", ".env", ".git/config", "node_modules/a/b.js",
                        "src/__pycache__/util.pyc", "build/out.o"})
    root.put(f, "x");
  // Four of the eight files remain. The dot file .env is listed, so a leading dot alone does not
  // exclude an entry; .git, node_modules, __pycache__ and build are left out with all they hold,
  // at whatever depth they appear here. The order is by plain text, so src/deep comes before
  // src/util.py.
  EXPECT_THAT(workspace_files(root.path().string(), 100),
              ElementsAre(".env", "main.py", "src/deep/x.c", "src/util.py"));
  // The second argument caps the number of entries: two of the four are returned.
  EXPECT_EQ(workspace_files(root.path().string(), 2).size(), 2u);
  // A folder that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(workspace_files(root / "missing", 100).empty());
}

// The search route as the client uses it: a one-shot HTTP server that keeps
// the request and gives a fixed answer.
class OneAnswerServer {
 public:
  // The acceptor is bound and listening once it is constructed, on a free port of the loopback
  // address, so port() can be used at once. serve() runs when the context does and uses this
  // object's members, so the object has to outlive that run.
  OneAnswerServer(asio::io_context& ioc, std::string answer)
      : acceptor_(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
    asio::co_spawn(ioc, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request;

 private:
  // Accepts a single connection and then finishes, so each request in a test needs a server of its
  // own.
  asio::awaitable<void> serve() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    std::string buffer;
    // Stops at the blank line that ends the headers. A GET has no body, so this is the whole
    // request. It is stored before the answer goes out, so it is there once the client has its
    // result.
    co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    request = buffer;
    co_await asio::async_write(socket, asio::buffer(answer_), asio::use_awaitable);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both);
  }
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
};

// Takes the length from the body itself, so the header matches whatever JSON a test passes:
// {"hits": []} gives Content-Length: 12. The reason phrase is a fixed X for every status, which
// leaves the client only the number to go by.
std::string http_answer(int status, std::string body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, body.size(), body);
}

TEST(ContextSearch, AsksAsALoopbackClientAndReadsTheHits) {
  asio::io_context ioc;
  OneAnswerServer server(ioc, http_answer(200, R"({"hits": [{"id": "file-srcmainpy", "name": "main.py",
      "description": "/w/src/main.py"}, {"name": "no id"}, 7]})"));
  ContextSearch found;
  tavrel::testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    found = co_await search_context(server.port(), "main loop&x", 5);
  });
  EXPECT_EQ(found.outcome, ContextSearch::Outcome::Found) << found.error;
  // Of the three entries only the first counts: the second has no id and the third is not an
  // object. This check stops the test before hits[0] is read from an empty list, and ASSERT may be
  // used because the code here is outside the coroutine.
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].id, "file-srcmainpy");
  EXPECT_EQ(found.hits[0].name, "main.py");
  EXPECT_EQ(found.hits[0].description, "/w/src/main.py");
  // The query is percent-encoded, so the space becomes %20 and the & becomes %26; a bare & would
  // start a new parameter. With no session passed, the URL ends after the limit.
  EXPECT_THAT(server.request, HasSubstr("GET /context/search?q=main%20loop%26x&limit=5 HTTP/1.1\r\n"));
  // The route refuses hosts that are not loopback ones and web pages.
  EXPECT_THAT(server.request, HasSubstr(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())));
  EXPECT_THAT(server.request, Not(HasSubstr("Origin")));

  // Scoped to the session's workspace when the client has a session.
  OneAnswerServer scoped(ioc, http_answer(200, R"({"hits": []})"));
  tavrel::testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    found = co_await search_context(scoped.port(), "main", 5, "sess-42");
  });
  EXPECT_THAT(scoped.request, HasSubstr("GET /context/search?q=main&limit=5&session_id=sess-42 HTTP/1.1\r\n"));
}

TEST(ContextSearch, NamesTheSessionWhoseItemsItSearches) {
  asio::io_context ioc;
  OneAnswerServer server(ioc, http_answer(200, R"({"hits": []})"));
  ContextSearch found;
  tavrel::testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    found = co_await search_context(server.port(), "main", 5, "5d0e 1&x");
  });
  EXPECT_EQ(found.outcome, ContextSearch::Outcome::Found) << found.error;
  // The session id is encoded like the query: "5d0e 1&x" is sent as 5d0e%201%26x and stays one
  // parameter.
  EXPECT_THAT(server.request, HasSubstr("GET /context/search?q=main&limit=5&session_id=5d0e%201%26x HTTP/1.1\r\n"));
}

TEST(ContextSearch, MissingRouteAndRefusalsAreTold) {
  struct Case {
    std::string answer;
    ContextSearch::Outcome outcome;
    std::string error;
  };
  // A 404 has an outcome of its own, so a server without the route can be told from one that
  // refuses. Other failures carry a text for the user: the status with the server's "detail", or a
  // note that a 200 came without the expected list.
  const std::vector<Case> cases = {
      {http_answer(404, R"({"detail": "Not Found"})"), ContextSearch::Outcome::NoRoute, ""},
      {http_answer(400, R"({"detail": "q must not be empty"})"), ContextSearch::Outcome::Failed,
       "the server answered 400: q must not be empty"},
      {http_answer(200, R"({"items": []})"), ContextSearch::Outcome::Failed, "no list of hits"},
  };
  for (const auto& c : cases) {
    // A new context and server for each case, since a OneAnswerServer answers only once.
    asio::io_context ioc;
    OneAnswerServer server(ioc, c.answer);
    ContextSearch found;
    tavrel::testing::run_async(ioc, [&]() -> asio::awaitable<void> {
      found = co_await search_context(server.port(), "x", 5);
    });
    EXPECT_EQ(found.outcome, c.outcome) << c.answer;
    EXPECT_THAT(found.error, HasSubstr(c.error)) << c.answer;
  }
}

}  // namespace
}  // namespace tavrel::client
