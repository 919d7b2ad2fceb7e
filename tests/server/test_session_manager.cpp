#include "server/session_manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "libs/util/async/async_task.h"
#include "libs/util/http/meilisearch_client.h"
#include "libs/util/paths.h"
#include "libs/util/search/context_index.h"
#include "plugins/context_providers/session_context_factory.h"
#include "plugins/steps/core_steps.h"
#include "server/temp_file.h"
#include "support/meilisearch_standin.h"
#include "support/log_capture.h"
#include "support/session_fixture.h"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;

// A new session's first run, as the welcome: it waits (for the IDE, for a
// model) until it is called off.
class WaitingWelcomeStep : public RecordBase<WaitingWelcomeStep, Step> {
 public:
  TAVREL_KIND(WaitingWelcomeStep)
  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return nullptr;
  }
};

class WelcomePolicy : public RecordBase<WelcomePolicy, Policy> {
 public:
  TAVREL_KIND(WelcomePolicy)
  StepPtr next(const TavrelConfig&, const History& history) override {
    if (!history.timeline.empty()) return nullptr;
    auto step = make_record<WaitingWelcomeStep>();
    step->name = "Welcome";
    return step;
  }
};

}  // namespace
TAVREL_DEFINE_KIND(WaitingWelcomeStep, "tests")
TAVREL_DEFINE_KIND(WelcomePolicy, "tests")
namespace {

namespace fs = std::filesystem;
using server::SessionNotFound;
using server::SessionPtr;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> step_names(const History& history) {
  std::vector<std::string> out;
  for (const auto& node : history.timeline) out.push_back(node->step->name);
  return out;
}

StepPtr message_step(std::string name, std::string message) {
  auto step = std::make_shared<MessageStep>();
  step->name = std::move(name);
  step->message = std::move(message);
  return step;
}

// The second text is shorter on purpose: writing over the old file in place without truncating it
// would leave the tail of the first text behind.
TEST(WriteFileAtomically, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  TempHome home;
  const fs::path path = home.path() / "s.json";
  server::write_file_atomically(path.string(), "a much longer first text");
  server::write_file_atomically(path.string(), "short");
  EXPECT_EQ(read_text(path), "short");
  // The iterator also yields names that start with a dot, so a hidden temporary would raise the
  // count above 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

// The mask keeps the nine read, write and execute bits and drops set-user-ID, set-group-ID and
// sticky, so the result compares directly with a mode such as 0600.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A session file holds a whole conversation, so others may not read it, even
// when it replaces a file of an earlier version that they could.
TEST(WriteFileAtomically, TheFileIsItsOwnersOnly) {
  TempHome home;
  const fs::path path = home.path() / "s.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before its
  // mode is changed.
  std::ofstream(path) << "old";
  fs::permissions(path, fs::perms(0644));
  server::write_file_atomically(path.string(), "new");
  EXPECT_EQ(mode_of(path), fs::perms(0600));
}

TEST(WriteFileAtomically, FailsWithoutTouchingAnythingWhenTheFolderIsMissing) {
  TempHome home;
  // The folder must not be created on the way either, which the next line checks.
  EXPECT_THROW(server::write_file_atomically((home.path() / "missing" / "s.json").string(), "x"), std::system_error);
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

class SessionManagerTest : public SessionTest {};

TEST_F(SessionManagerTest, NewSessionWithoutIdGetsAFreshUuidAndIsRegistered) {
  auto ide = make_ide();
  SessionPtr session;
  run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(ide, std::nullopt); });
  // The 4 that opens the third group and the 8, 9, a or b that opens the fourth mark a random
  // UUID, version 4.
  EXPECT_TRUE(std::regex_match(session->session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The new id is also written to the IDE object, and the session and the IDE are then both found
  // under it.
  EXPECT_EQ(ide->session_id, session->session_id);
  EXPECT_EQ(manager.find_session(session->session_id), session);
  EXPECT_EQ(manager.registered_ide(session->session_id), ide);
  EXPECT_EQ(manager.session_ids(), std::vector<std::string>{session->session_id});
}

// A missing file is not an error: the caller gets a new session under the id it asked for.
TEST_F(SessionManagerTest, AnIdWithoutFileGivesAnEmptySessionUnderThatId) {
  auto ide = make_ide();
  SessionPtr session;
  run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(ide, std::string("abc")); });
  EXPECT_EQ(session->session_id, "abc");
  EXPECT_TRUE(session->autopilot->history->timeline.empty());
}

TEST_F(SessionManagerTest, SavedRemovedAndRestoredSessionKeepsItsHistory) {
  auto ide = make_ide();
  run([&]() -> asio::awaitable<void> {
    SessionPtr session = co_await manager.new_session(ide, std::string("saved"));
    co_await session->autopilot->run_from_step(message_step(std::string("First"), std::string("one")));
    co_await session->autopilot->run_from_step(message_step(std::string("Second"), std::string("two")));
    // The file has to outlive the session, because the restore below has nothing else to read.
    co_await manager.persist_session(std::string("saved"));
    co_await manager.remove_session(std::string("saved"));
  });
  const std::string text = read_text(getSessionFilePath("saved"));
  // Ends in the closing brace, so the text is not cut short and has no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find(R"("history": {"timeline": [)"), std::string::npos);
  EXPECT_TRUE(socket_of(*ide).server_closed()) << "removing the session closes its IDE connection";
  EXPECT_EQ(manager.find_session("saved"), nullptr);

  // A second IDE is needed, since removing the session closed the connection of the first.
  auto ide2 = make_ide();
  SessionPtr restored;
  run([&]() -> asio::awaitable<void> { restored = co_await manager.new_session(ide2, std::string("saved")); });
  EXPECT_EQ(step_names(*restored->autopilot->history), (std::vector<std::string>{"First", "Second"}));
  // The index counts from 0, so with two steps restored it points at "Second".
  EXPECT_EQ(restored->autopilot->history->current_index, 1);
}

TEST_F(SessionManagerTest, SavingMakesTheSessionsFolderPrivate) {
  const fs::path folder = getSessionsFolderPath();
  fs::permissions(folder, fs::perms(0755));  // as an earlier version left it
  run([&]() -> asio::awaitable<void> {
    co_await manager.new_session(make_ide(), std::string("s"));
    co_await manager.persist_session(std::string("s"));
  });
  // The owner keeps the execute bit on the folder, without which the files in it could not be
  // opened. The file itself needs only read and write.
  EXPECT_EQ(mode_of(folder), fs::perms(0700));
  EXPECT_EQ(mode_of(getSessionFilePath("s")), fs::perms(0600));
}

// A saving process's temporary is named after it: the name holds its id.
TEST(WriteFileAtomically, TheTemporaryNamesItsWriter) {
  EXPECT_EQ(server::temporary_template_beside("/h/.tavrel/sessions/5d0e.json"),
            "/h/.tavrel/sessions/.5d0e.json." + std::to_string(::getpid()) + ".XXXXXX");
}

// A process of the test's own: `running` sleeps until it is killed,
// otherwise it ends at once and is waited for (its id names no process).
pid_t child_process(bool running) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (running) ::pause();
    ::_exit(0);
  }
  if (!running) ::waitpid(pid, nullptr, 0);
  return pid;
}

// A crash between writing a session's temporary file and renaming it leaves
// the temporary behind; the next start removes it, and only it: at once when
// it names a writer that is gone, after a minute when it names none (an
// earlier version's), never while its writer runs.
TEST_F(SessionManagerTest, StartingRemovesTheTemporariesOfInterruptedSaves) {
  const fs::path folder = getSessionsFolderPath();
  const std::string gone = std::to_string(child_process(false));
  const pid_t live_writer = child_process(true);
  const std::string live = std::to_string(live_writer);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".5d0e-4f.json.a1B2c3", true, true},   // left by a crash
      {".s.json.XXXXXX", true, true},
      {".s.json.Zz9yY8", false, false},      // just made: another server may be saving
      {".s.json." + gone + ".Zz9yY8", false, true},   // its writer was killed
      {".s.json." + live + ".Zz9yY8", false, false},  // its writer is saving
      // The id was taken over by a process that started after the file was
      // last changed.
      {".s.json." + live + ".Aa1bB2", true, true},
      {".s.json." + std::to_string(::getpid()) + ".Zz9yY8", false, true},  // a namesake's: this server saves nothing yet
      {".s.json.0.Zz9yY8", false, true},
      {"5d0e-4f.json", true, false},          // a session
      {".s.json", true, false},
      {".s.json.a1B2c", true, false},
      {"notes.txt.a1B2c3", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(folder / c.name) << "{}";
    if (c.old) fs::last_write_time(folder / c.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  LogCapture log;
  manager.remove_stale_temporaries();
  ::kill(live_writer, SIGKILL);
  ::waitpid(live_writer, nullptr, 0);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_EQ(log.count(LogLevel::Info, "Removed 6 temporary session files left by interrupted saves"), 1u);
}

TEST_F(SessionManagerTest, AnUnreadableSessionFileRegistersNothing) {
  server::write_file_atomically(getSessionFilePath("broken"), "{not json");
  auto ide = make_ide();
  run([&]() -> asio::awaitable<void> {
    // Any exception will do here. What matters is that a damaged file, unlike a missing one, does
    // not turn into an empty session, and that neither the session nor the IDE is left registered.
    EXPECT_ANY_THROW(co_await manager.new_session(ide, std::string("broken")));
  });
  EXPECT_EQ(manager.find_session("broken"), nullptr);
  EXPECT_EQ(manager.registered_ide("broken"), nullptr);
}

// A session saved while an answer streamed has that node active in its file;
// nothing runs it any more once the session is restored.
TEST_F(SessionManagerTest, ARestoredSessionHasNoActiveNode) {
  run([&]() -> asio::awaitable<void> {
    SessionPtr session = co_await manager.new_session(make_ide(), std::string("saved"));
    co_await session->autopilot->run_from_step(message_step(std::string("Answer"), std::string("Half an ans")));
    session->autopilot->history->timeline.back()->active = true;  // saved mid-stream
    co_await manager.persist_session(std::string("saved"));
    co_await manager.remove_session(std::string("saved"));
  });
  // Makes sure the file really holds the flag. Otherwise the last check would pass even if
  // restoring did not clear it.
  ASSERT_NE(read_text(getSessionFilePath("saved")).find(R"("active": true)"), std::string::npos);
  SessionPtr restored;
  run([&]() -> asio::awaitable<void> { restored = co_await manager.new_session(make_ide(), std::string("saved")); });
  ASSERT_EQ(step_names(*restored->autopilot->history), std::vector<std::string>{"Answer"});
  EXPECT_FALSE(restored->autopilot->history->timeline[0]->active);
}

// The IDE and the id are taken by value, so they live in the coroutine's frame for as long as the
// task runs. The manager is only referred to and must outlive the task. The session that
// new_session returns is dropped.
asio::awaitable<void> start_session(server::SessionManager& manager, std::shared_ptr<server::IdeProtocolServer> ide,
                                    std::string id) {
  co_await manager.new_session(std::move(ide), std::move(id));
}

// The IDE connection closing, or the server stopping, cancels the task that
// starts a session: the start did not fail, and nothing of it stays.
TEST_F(SessionManagerTest, ACancelledStartRegistersNothing) {
  bool loading = false;
  // Replaces the building of the session's context with a wait of an hour, which holds the start
  // halfway until it is cancelled.
  services.session_context = [&](const TavrelConfig&,
                                 std::shared_ptr<AbstractIdeProtocolServer>) -> asio::awaitable<SessionContextPtr> {
    loading = true;
    asio::steady_timer still_loading(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await still_loading.async_wait(asio::use_awaitable);
    co_return nullptr;
  };
  LogCapture log;
  create_async_task(connection_tasks, start_session(manager, make_ide(), "s"), {}, "getSessionId");
  run([&]() -> asio::awaitable<void> {
    // Cancelling before the start has got this far would only show that a task which had not begun
    // leaves nothing behind.
    co_await wait_until([&] { return loading; });
    connection_tasks.cancel();
    // cancel() only asks the task to stop. The registries are checked after it has unwound.
    co_await wait_until([&] { return connection_tasks.idle(); });
  });
  EXPECT_EQ(manager.find_session("s"), nullptr);
  EXPECT_EQ(manager.registered_ide("s"), nullptr);
  EXPECT_TRUE(log.messages(LogLevel::Warning).empty()) << "no start failure";
  EXPECT_TRUE(log.messages(LogLevel::Critical).empty());
  server::Cleanup cleanup(&manager);
  cleanup();
  EXPECT_FALSE(fs::exists(getSessionFilePath("s"))) << "nothing to save";
}

asio::awaitable<void> ask_for_session_id(std::shared_ptr<server::IdeProtocolServer> ide) {
  co_await ide->getSessionId();
}

// The IDE leaves, or the server stops, while a session starts: the task of
// its getSessionId is called off at whatever point it waits. The call-off
// comes after 0, 1, 2, ... turns of the loop, until a start ends before it,
// so that it lands on every waiting point of the start in turn: the
// configuration and the context factory's check of the search engine, each
// slice of the fill and each merge step of the index, the search engine's
// documents, the welcome run, the reply. Each start either ends whole (the
// IDE has its id) or leaves nothing: no session, no welcome still running, no
// start failure or provider failure, nothing saved at exit.
TEST_F(SessionManagerTest, AStartCalledOffAtAnyWaitingPointLeavesNothing) {
  const fs::path workspace = home.path() / "workspace";
  fs::create_directories(workspace);
  // Items of 2,000 characters each: the fill takes several slices.
  for (int i = 0; i < 100; ++i) std::ofstream(workspace / ("part" + std::to_string(i) + ".py")) << std::string(2000, 'a' + i % 26);
  ContextIndex index((home.path() / "index.sqlite3").string());
  MeilisearchStandIn engine(ioc.get_executor());
  meilisearch::set_engine_url_override(engine.url());
  services.session_context = session_context_factory(&index);
  services.default_policy = [] { return make_record<WelcomePolicy>(); };
  std::vector<std::weak_ptr<Autopilot>> autopilots;
  manager.set_autopilot_factory([&](IdePtr ide, TaskGroup& tasks, const EngineServices& s,
                                    std::shared_ptr<FullState> state) {
    auto autopilot = Autopilot::create(std::move(ide), tasks, s, std::move(state));
    autopilot->config_loader = [this](History&) { return config; };
    autopilots.push_back(autopilot);
    return autopilot;
  });
  LogCapture log;
  std::set<std::string> points_called_off;
  std::optional<std::string> started;
  for (int turns = 0; !started && turns < 3000; ++turns) {
    SCOPED_TRACE("called off after " + std::to_string(turns) + " turns");
    const std::string id = "s" + std::to_string(turns);
    auto ide = make_ide();
    ide->workspace_directory = workspace.string();
    ide->session_id = id;
    TaskGroup connection(server_tasks, "IDE connection");
    const std::size_t made = autopilots.size();
    std::string point = "before the start";
    // The reply waits, as a write to a real socket may, until a call-off
    // has come while it waited with the welcome begun.
    socket_of(*ide).stuck = !points_called_off.contains("welcome and reply");
    run([&]() -> asio::awaitable<void> {
      create_async_task(connection, ask_for_session_id(ide), {}, "getSessionId");
      for (int i = 0; i < turns && !connection.idle(); ++i) co_await next_turn();
      if (connection.idle()) co_return;
      if (autopilots.size() > made) {
        auto autopilot = autopilots.back().lock();
        point = !autopilot || !autopilot->context_manager ? "configuration and context factory"
                : autopilot->history->timeline.empty()    ? "fill"
                                                          : "welcome and reply";
      }
      connection.cancel();
      co_await wait_until([&] { return connection.idle(); });
      socket_of(*ide).stuck = false;
    });
    if (SessionPtr session = manager.find_session(id)) {
      started = id;
      EXPECT_EQ(socket_of(*ide).sent_types(), std::vector<std::string>{"getSessionId"}) << "the IDE has its id";
      run([&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return !session->autopilot->history->timeline.empty(); });
      });
      EXPECT_EQ(step_names(*session->autopilot->history), std::vector<std::string>{"Welcome"});
      break;
    }
    points_called_off.insert(point);
    EXPECT_EQ(manager.registered_ide(id), nullptr);
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100 && autopilots.size() > made && !autopilots.back().expired(); ++i) co_await next_turn();
    });
    if (autopilots.size() > made) {
      EXPECT_TRUE(autopilots.back().expired()) << "nothing of it runs or is held";
    }
  }
  meilisearch::set_engine_url_override("");
  ASSERT_TRUE(started) << "no start ended";
  EXPECT_EQ(points_called_off, (std::set<std::string>{"before the start", "configuration and context factory", "fill",
                                                      "welcome and reply"}));
  for (LogLevel level : {LogLevel::Warning, LogLevel::Error, LogLevel::Critical}) {
    EXPECT_TRUE(log.messages(level).empty()) << log.messages(level).front();
  }
  server::Cleanup cleanup(&manager);
  cleanup();
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(getSessionsFolderPath())) saved.push_back(entry.path().filename());
  EXPECT_EQ(saved, std::vector<std::string>{*started + ".json"});
  run([&]() -> asio::awaitable<void> { co_await manager.remove_session(*started); });
}

// What tells a called-off start is the task's own state: an operation a
// provider aborted for a reason of its own fails the start like any other
// failure, and the session stays.
TEST_F(SessionManagerTest, AnAbortedOperationOfTheStartsOwnIsAFailureNotACallOff) {
  services.session_context = [](const TavrelConfig&,
                                std::shared_ptr<AbstractIdeProtocolServer>) -> asio::awaitable<SessionContextPtr> {
    throw boost::system::system_error(asio::error::operation_aborted, "the provider gave up");
    co_return nullptr;
  };
  LogCapture log;
  SessionPtr session;
  run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(make_ide(), std::string("s")); });
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(manager.find_session("s"), session);
  EXPECT_EQ(step_names(*session->autopilot->history), std::vector<std::string>{"Error loading context manager"});
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

TEST_F(SessionManagerTest, GetSessionRestoresOnlyForARegisteredIdeWithItsIdSet) {
  auto ide = make_ide();
  // Leaves a file for "s1" but no live session, so whether get_session finds it depends on the
  // registered IDE alone.
  run([&]() -> asio::awaitable<void> {
    co_await manager.new_session(ide, std::string("s1"));
    co_await manager.persist_session(std::string("s1"));
    co_await manager.remove_session(std::string("s1"));
  });
  struct Case {
    const char* name;
    bool registered;
    bool id_set;
    bool found;
  };
  for (const Case& c : {Case{"no IDE registered", false, false, false}, Case{"IDE without its id", true, false, false},
                        Case{"IDE with its id", true, true, true}}) {
    SCOPED_TRACE(c.name);
    server::SessionManager& m = manager;
    // Clears the IDE that the case before may have left under this id, so that each case starts
    // without one.
    m.unregister_ide("s1", m.registered_ide("s1").get());
    auto other = make_ide();
    if (c.id_set) other->session_id = "s1";
    if (c.registered) m.register_ide("s1", other);
    run([&]() -> asio::awaitable<void> {
      if (c.found) {
        SessionPtr s = co_await m.get_session(std::string("s1"));
        EXPECT_EQ(s->session_id, "s1");
        co_await m.remove_session(std::string("s1"));
      } else {
        // Written out instead of EXPECT_THROW because the text of the error is checked too.
        try {
          co_await m.get_session(std::string("s1"));
          ADD_FAILURE() << "found";
        } catch (const SessionNotFound& e) {
          EXPECT_NE(std::string(e.what()).find("Session ID not recognized"), std::string::npos);
        }
      }
    });
  }
}

TEST_F(SessionManagerTest, SendingReachesOnlyARegisteredPanel) {
  auto ide = make_ide();
  auto panel = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws");
  run([&]() -> asio::awaitable<void> {
    co_await manager.new_session(ide, std::string("s"));
    boost::json::object data;
    data["x"] = 1;
    co_await manager.send_ws_data(std::string("s"), std::string("state_update"), data);  // no panel yet: nothing
    manager.register_websocket("s", panel);
    co_await manager.send_ws_data(std::string("s"), std::string("state_update"), data);
    // An id that no session has is an error, while a known session without a panel, as above, is
    // passed over silently.
    EXPECT_THROW(co_await manager.send_ws_data(std::string("unknown"), std::string("state_update"), data), SessionNotFound);
    // The send can return before the frame is written to the socket, so the test waits for it to
    // arrive.
    co_await wait_until([&] { return !panel->sent.empty(); });
  });
  ASSERT_FALSE(panel->sent.empty());
  EXPECT_EQ(panel->sent[0], R"({"messageType": "state_update", "data": {"x": 1}})");
}

TEST_F(SessionManagerTest, StatePushesReachThePanelAsStateUpdate) {
  auto ide = make_ide();
  auto panel = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws");
  run([&]() -> asio::awaitable<void> {
    SessionPtr s = co_await manager.new_session(ide, std::string("s"));
    manager.register_websocket("s", panel);
    // No step has run: the current state is pushed on request, and its history is an object even
    // so.
    co_await s->autopilot->update_subscribers();
    co_await wait_until([&] { return !panel->sent.empty(); });
  });
  ASSERT_FALSE(panel->sent.empty());
  auto frame = boost::json::parse(panel->sent.back()).as_object();
  EXPECT_EQ(frame.at("messageType"), "state_update");
  EXPECT_TRUE(frame.at("data").at("state").at("history").is_object());
}

TEST_F(SessionManagerTest, AFailedStartIsRecordedAsAnInactiveMessageNode) {
  // Makes the start fail with this text, which must then turn up in the node and in the log.
  config_error = "no configuration today";
  LogCapture log;
  auto ide = make_ide();
  SessionPtr session;
  run([&]() -> asio::awaitable<void> { session = co_await manager.new_session(ide, std::nullopt); });
  ASSERT_FALSE(session->autopilot->history->timeline.empty());
  const auto& node = session->autopilot->history->timeline.back();
  // The failure does not reach the caller of new_session. It becomes the last node of the history,
  // at depth 0 and inactive, and the session is registered as usual.
  EXPECT_EQ(node->step->name, "Error loading context manager");
  EXPECT_EQ(node->depth, 0);
  EXPECT_FALSE(node->active);
  const std::string message = std::static_pointer_cast<MessageStep>(node->step)->message;
  EXPECT_NE(message.find("no configuration today"), std::string::npos);
  EXPECT_EQ(message.find("std::"), std::string::npos) << "the user is shown no C++ type name: " << message;
  // The description is the same message inside a Markdown code fence.
  EXPECT_EQ(node->step->description, "```\n" + message + "\n```");
  bool logged = false;
  // Other warnings are allowed. One of them must carry both the title and the cause.
  for (const auto& m : log.messages(LogLevel::Warning))
    logged = logged || (m.starts_with("Error loading context manager: ") && m.find("no configuration today") != std::string::npos);
  EXPECT_TRUE(logged);
  EXPECT_NE(manager.find_session(session->session_id), nullptr) << "the session stays usable";
}

// Removing an unknown session does nothing, while saving one throws and creates no file.
TEST_F(SessionManagerTest, RemovingOrSavingAnUnknownSession) {
  run([&]() -> asio::awaitable<void> {
    co_await manager.remove_session(std::string("nobody"));
    EXPECT_THROW(co_await manager.persist_session(std::string("nobody")), SessionNotFound);
  });
  EXPECT_FALSE(fs::exists(getSessionFilePath("nobody")));
}

// The end of the process: its cleanup saves every live session on a loop of
// its own, after the serving loop has stopped.
TEST_F(SessionManagerTest, TheCleanupSavesEverySession) {
  run([&]() -> asio::awaitable<void> {
    co_await manager.new_session(make_ide(), std::string("a"));
    SessionPtr b = co_await manager.new_session(make_ide(), std::string("b"));
    co_await b->autopilot->run_from_step(message_step(std::string("Kept"), std::string("k")));
  });
  // Called outside run(), when the fixture's loop is not running, so the cleanup cannot count on
  // that loop to do the saving.
  server::Cleanup cleanup(&manager);
  cleanup();
  // Session "a" never ran a step, yet it gets a file too: being registered is enough.
  EXPECT_TRUE(fs::exists(getSessionFilePath("a")));
  ASSERT_TRUE(fs::exists(getSessionFilePath("b")));
  EXPECT_NE(read_text(getSessionFilePath("b")).find("\"Kept\""), std::string::npos);
}

// Work of a session that is gone is cancelled, and a session replaced under
// the same id never pushes into its successor's panel.
TEST_F(SessionManagerTest, RemovedAndReplacedSessionsStopTheirWork) {
  auto panel = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws");
  // The lambda captures nothing, so its coroutine does not depend on the lambda object still
  // existing. The wait of an hour ends in this test only by cancellation.
  auto forever = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  SessionPtr old_session, new_session;
  run([&]() -> asio::awaitable<void> {
    // Keeping this pointer holds the old session alive after it is replaced, so that its late push
    // can be tried below.
    old_session = co_await manager.new_session(make_ide(), std::string("s"));
    create_async_task(*old_session->tasks, forever(), {}, "old step");
    // Gives the task a turn to start and reach its timer before the session is replaced.
    co_await next_turn();
    // Nothing removes the first session explicitly. Starting another under the same id is what
    // must cancel its tasks.
    new_session = co_await manager.new_session(make_ide(), std::string("s"));
    manager.register_websocket("s", panel);
    co_await wait_until([&] { return old_session->tasks->idle(); });
    // Counted just before the attempt, so frames the panel got from its own session do not matter.
    const std::size_t pushed = panel->sent.size();
    EXPECT_THROW(co_await old_session->autopilot->update_subscribers(), SessionNotFound);
    EXPECT_EQ(panel->sent.size(), pushed);

    create_async_task(*new_session->tasks, forever(), {}, "new step");
    co_await next_turn();
    // Shows that the new session's task is really running and was not hit by the old one's
    // cancellation. Without this, idle further down could also mean that it never started.
    EXPECT_FALSE(new_session->tasks->idle());
    co_await manager.remove_session(std::string("s"));
    co_await wait_until([&] { return new_session->tasks->idle(); });
  });
  EXPECT_EQ(manager.find_session("s"), nullptr);
}

}  // namespace
}  // namespace tavrel::testing
