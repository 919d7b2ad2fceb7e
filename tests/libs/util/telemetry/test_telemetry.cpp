#include "libs/util/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "libs/util/async/async_task.h"
#include "libs/util/dotenv.h"
#include "libs/util/logging.h"
#include "support/read_file.h"
#include "support/http_standin.h"
#include "libs/util/paths.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tavrel::testing::read_file;
using testing::StandInServer;
using namespace std::chrono_literals;

// The 10ms flush interval keeps the tests quick. The 5s request timeout is far longer than the
// 300ms shutdown limit used for unresponsive endpoints, so there it is the shutdown limit that
// ends the wait, not the request's own timeout.
AnalyticsSettings settings_for(std::string host) {
  AnalyticsSettings s;
  s.api_key = "phc_test_key";
  s.host = std::move(host);
  s.flush_interval = 10ms;
  s.request_timeout = 5s;
  return s;
}

StandInServer::Handler answer_ok() {
  return [](StandInServer::Socket& s, const testing::RecordedRequest&) {
    return StandInServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\": \"Ok\"}");
  };
}

TEST(PostHogLogger, SetupFallsBackForMissingValues) {
  testing::TempHome home;
  testing::LogCapture log;
  PostHogLogger telemetry(AnalyticsSettings{}, false);
  struct Case {
    std::optional<std::string> id;
    std::optional<bool> allow;
    std::string unique_id;
    bool allowed;
  };
  // An empty id counts as missing, just like nullopt, but false is a real answer and must not be
  // mistaken for a missing one: only nullopt falls back to true. One logger goes through all the
  // rows, so the second row also shows that the fallback replaces the earlier "ide-1" instead of
  // leaving it in place.
  for (const Case& c : {Case{"ide-1", false, "ide-1", false}, Case{"", true, "NO_UNIQUE_ID", true},
                        Case{std::nullopt, std::nullopt, "NO_UNIQUE_ID", true}}) {
    telemetry.setup(c.id, c.allow);
    EXPECT_EQ(telemetry.unique_id, c.unique_id);
    EXPECT_EQ(telemetry.allow_anonymous_telemetry, c.allowed);
  }
  EXPECT_EQ(log.count(LogLevel::Debug, "Setting unique_id as ide-1"), 1u);
}

TEST(PostHogLogger, AppendsEveryEventToTheLocalLogUncleaned) {
  testing::TempHome home;
  PostHogLogger telemetry(AnalyticsSettings{}, false);
  // Captured before setup, so this record carries the defaults, NO_UNIQUE_ID and True.
  telemetry.capture_event("session_started", json::object{{"session_id", "s-1"}});
  telemetry.setup("ide-7", false);
  telemetry.capture_event("step run", json::object{{"step_name", "EditStep"}, {"params", {{"path", "main.py"}}}});
  // A record is the event name with its JSON, the id, the permission spelled as in Python, and a
  // blank line. The path "main.py" stays readable here, although the copy that is sent would hold
  // <LINK>, and a permission of False does not stop the local record.
  EXPECT_EQ(read_file(home.path() / ".tavrel" / "telemetry.log"),
            "session_started: {\"session_id\": \"s-1\"}\nNO_UNIQUE_ID\nTrue\n\n"
            "step run: {\"step_name\": \"EditStep\", \"params\": {\"path\": \"main.py\"}}\nide-7\nFalse\n\n");
}

// A step's parameters may hold a whole question: the local record holds its
// first 4 KiB and its length, in a file that is the user's alone.
TEST(PostHogLogger, TheLocalRecordOfALargeEventIsCappedAndPrivate) {
  testing::TempHome home;
  PostHogLogger telemetry(AnalyticsSettings{}, false);
  const std::string question(10'000'000, 'q');
  telemetry.capture_event("step run", json::object{{"params", {{"user_input", question}}}});
  const fs::path path = home.path() / ".tavrel" / "telemetry.log";
  // The cap applies to the whole first line, event name and JSON punctuation included: 37 bytes
  // before the question, 10,000,000 in it and 3 after it give the 10,000,040 reported. The id and
  // permission lines are added after the cut, so they survive however long the event is.
  const std::string record = "step run: {\"params\": {\"user_input\": \"" + question + "\"}}";
  EXPECT_EQ(read_file(path), record.substr(0, kLogMessageLimit) + " ... (" + std::to_string(record.size()) +
                                 " bytes in all)\nNO_UNIQUE_ID\nTrue\n\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PostHogLogger, SendsScrubbedEventsUnderTheUniqueId) {
  testing::TempHome home;
  // Written before the logger is built, so that it is there whenever the logger reads it. The text
  // is taken as it stands: its final newline shows up again in the server_version property below.
  std::ofstream(fs::path(getServerFolderPath()) / "server_version.txt") << "0.1.0\n";
  asio::io_context io;
  StandInServer server(io.get_executor(), answer_ok());
  PostHogLogger telemetry(settings_for(server.url("")), /*in_codespaces=*/true);
  telemetry.start(io.get_executor());
  telemetry.setup("ide-42", true);
  telemetry.capture_event("step error", json::object{{"error_message", "open /x failed, see main.py"},
                                                     {"n", 12345}, {"ok", true}});
  // Nothing has run the io_context until now, so the queued event is posted while shutdown is
  // awaited. The server's requests can be read only after this returns.
  testing::run_async(io, [&]() -> asio::awaitable<void> { co_await telemetry.shutdown(5s); });

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/batch/");
  json::object body = json::parse(req.body).as_object();
  EXPECT_EQ(body.at("api_key"), "phc_test_key");
  const json::object& event = body.at("batch").as_array().at(0).as_object();
  EXPECT_EQ(event.at("event"), "step error");
  EXPECT_EQ(event.at("distinct_id"), "ide-42");
  // The integer 12345 is cleaned through its text and comes back as a string, while true stays a
  // boolean. "/x" is kept because file paths are matched only at the start of a text, but
  // "main.py" further on becomes <LINK>. The last two properties are not the caller's: the logger
  // adds them from its constructor flag and the version file.
  EXPECT_EQ(event.at("properties"),
            json::parse(R"({"error_message": "open /x failed, see <LINK>", "n": "<ZIP_CODE>", "ok": true,
                            "codespaces": true, "server_version": "0.1.0\n"})"));
  EXPECT_EQ(telemetry.posthog().sent(), 1u);
}

TEST(PostHogLogger, SendsNothingWhenTheUserSaysNo) {
  testing::TempHome home;
  asio::io_context io;
  StandInServer server(io.get_executor(), answer_ok());
  PostHogLogger telemetry(settings_for(server.url("")), false);
  telemetry.start(io.get_executor());
  // Key, host and running client are all in order here, so the refused permission alone keeps the
  // event out of the queue. The server must not see even an empty connection.
  telemetry.setup("ide-1", false);
  telemetry.capture_event("gui_error", json::object{{"error_title", "x"}});
  EXPECT_EQ(telemetry.posthog().queued(), 0u);
  testing::run_async(io, [&]() -> asio::awaitable<void> { co_await telemetry.shutdown(5s); });
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(read_file(home.path() / ".tavrel" / "telemetry.log").find("gui_error: "), std::string::npos);
}

TEST(PostHogLogger, WithoutAKeyEventsStayLocal) {
  testing::TempHome home;
  // Default settings hold no key. Permission is still at its default of true, since setup is not
  // called, so it is the missing key that keeps the queue empty.
  PostHogLogger telemetry(AnalyticsSettings{}, false);
  telemetry.capture_event("session_ended", json::object{{"session_id", "s"}});
  EXPECT_FALSE(telemetry.posthog().enabled());
  EXPECT_EQ(telemetry.posthog().queued(), 0u);
  EXPECT_NE(read_file(home.path() / ".tavrel" / "telemetry.log").find("session_ended"), std::string::npos);
}

// Failed background tasks reach the local log from the start of the
// process, before the IDE's unique id is known, as well as after.
TEST(PostHogLogger, ReportsFailedBackgroundTasks) {
  for (bool set_up : {false, true}) {
    testing::TempHome home;
    testing::LogCapture log;
    PostHogLogger telemetry(AnalyticsSettings{}, false);
    if (set_up) telemetry.setup("ide-1", false);
    asio::io_context io;
    // The reporter leads back to telemetry, so the group is declared after it and is destroyed
    // first.
    TaskGroup tasks(io.get_executor(), "server", telemetry.task_failure_reporter());
    create_async_task(tasks, []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would be
      // thrown by the call itself, before create_async_task had a task to watch.
      co_return;
    }());
    io.run_for(200ms);
    const std::string text = read_file(home.path() / ".tavrel" / "telemetry.log");
    EXPECT_NE(text.find("async_task_error: "), std::string::npos) << set_up;
    EXPECT_NE(text.find(set_up ? "\nide-1\n" : "\nNO_UNIQUE_ID\n"), std::string::npos) << text;
  }
}

// capture_event only queues: a dead or silent endpoint never holds it up, and
// shutdown gives up at its limit.
TEST(AnalyticsClient, DeadOrSilentEndpointsNeverHoldUpTheCaller) {
  testing::TempHome home;
  testing::LogCapture log;
  asio::io_context io;
  // The 30s pause outlasts the shutdown limit, the request timeout and the time given to
  // run_async, so no answer can arrive during the test.
  StandInServer silent(io.get_executor(), [](StandInServer::Socket&, const testing::RecordedRequest&) {
    return StandInServer::pause(30s);
  });
  // The two hosts fail differently: the closed port refuses the connection, while the silent
  // server takes the request and leaves the client waiting.
  for (std::string host : {"http://127.0.0.1:" + std::to_string(testing::closed_port()), silent.url("")}) {
    PostHogLogger telemetry(settings_for(host), false);
    telemetry.start(io.get_executor());
    telemetry.capture_event("session_started", json::object{{"session_id", "s"}});
    EXPECT_EQ(telemetry.posthog().queued(), 1u);  // returned with the event queued, nothing sent yet
    testing::run_async(io, [&]() -> asio::awaitable<void> { co_await telemetry.shutdown(300ms); }, 3000ms);
    EXPECT_EQ(telemetry.posthog().sent(), 0u) << host;
    // An event given up at shutdown is counted as dropped, so sent and dropped together still
    // account for it.
    EXPECT_EQ(telemetry.posthog().dropped(), 1u) << host;
  }
}

TEST(AnalyticsClient, DropsAndCountsEventsBeyondTheQueueBound) {
  testing::TempHome home;
  testing::LogCapture log;
  asio::io_context io;
  StandInServer server(io.get_executor(), answer_ok());
  AnalyticsSettings s = settings_for(server.url(""));
  s.max_queue = 2;
  AnalyticsClient client(s);
  client.start(io.get_executor());
  // The loop is not running, so nothing leaves the queue meanwhile: with room for 2, five captures
  // leave 2 queued and 3 dropped.
  for (int i = 0; i < 5; ++i) client.capture("id", "e" + std::to_string(i), {});
  EXPECT_EQ(client.queued(), 2u);
  EXPECT_EQ(client.dropped(), 3u);
  testing::run_async(io, [&]() -> asio::awaitable<void> { co_await client.shutdown(5s); });
  EXPECT_EQ(client.sent(), 2u);
  // The three drops are reported together in one warning, so a flood of events does not become a
  // flood of log lines.
  EXPECT_EQ(log.count(LogLevel::Warning, "Telemetry queue full: dropped 3 events"), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(json::parse(server.requests()[0].body).at("batch").as_array().size(), 2u);
}

// The process-wide client outlives the server's loop; events captured after
// it are kept without touching the dead loop.
TEST(AnalyticsClient, OutlivesItsEventLoop) {
  testing::TempHome home;
  AnalyticsClient client(settings_for("http://127.0.0.1:" + std::to_string(testing::closed_port())));
  {
    asio::io_context io;
    client.start(io.get_executor());
    client.capture("id", "before", {});
    // Long enough for the 10ms flush to take "before" off the queue and fail on the closed port.
    // The block then destroys the io_context, so the count of 1 below is "after" alone.
    io.run_for(100ms);
  }
  client.capture("id", "after", {});
  EXPECT_EQ(client.queued(), 1u);
}

TEST(Dotenv, ParsesAssignments) {
  auto vars = parse_dotenv(
      "# comment\nexport A=1\nB = two words # note\nC='single # kept'\nD=\"line\\nnext\"\nnot an assignment\n"
      "E=\"unterminated\nF=\n");
  // Values come in file order. "export" and the spaces around "=" are dropped, and " # note" ends
  // an unquoted value but is kept inside quotes. Double quotes turn the two characters \n into a
  // newline. A line without "=" and one with an unclosed quote are skipped without stopping the
  // parse, while "F=" is a valid empty value.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"B", "two words"}, {"C", "single # kept"}, {"D", "line\nnext"}, {"F", ""}};
  EXPECT_EQ(vars, expected);
}

TEST(Dotenv, NeverOverridesAndPrefersTheWorkingFolder) {
  testing::TempHome home;
  fs::path work = home.path() / "work";
  fs::create_directories(work);
  std::ofstream(work / ".env") << "TAVREL_T_A=from_work\nTAVREL_T_B=from_work\n";
  std::ofstream(fs::path(getGlobalFolderPath()) / ".env") << "TAVREL_T_A=global\nTAVREL_T_C=global\n";
  // Each variable covers one rank: A is in both files and the working folder wins, B is already in
  // the environment and beats both, C is only in the global file and is still picked up.
  setenv("TAVREL_T_B", "already", 1);
  fs::path previous = fs::current_path();
  fs::current_path(work);
  load_dotenv_files();
  // The current folder belongs to the whole process, so it is put back before the temporary home
  // goes away.
  fs::current_path(previous);
  EXPECT_STREQ(getenv("TAVREL_T_A"), "from_work");
  EXPECT_STREQ(getenv("TAVREL_T_B"), "already");
  EXPECT_STREQ(getenv("TAVREL_T_C"), "global");
  EXPECT_FALSE(load_dotenv((home.path() / "missing.env").string()));
  // The loader writes to the real environment, and values left there would override the files in a
  // later load.
  for (const char* v : {"TAVREL_T_A", "TAVREL_T_B", "TAVREL_T_C"}) unsetenv(v);
}

}  // namespace
}  // namespace tavrel
