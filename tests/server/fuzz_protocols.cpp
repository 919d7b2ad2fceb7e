// A seeded random driver for the IDE and panel dispatchers: feeds streams of
// valid, mutated and random frames to both connections of a session, opening
// new connections when one ends, and checks that nothing crashes or leaks
// (build with -DTAVREL_SANITIZE=ON).
//
//   fuzz_protocols [seconds=10] [seed=1]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/gui_protocol_server.h"
#include "server/ide_protocol_server.h"
#include "support/session_fixture.h"
#include "support/scripted_sessions.h"

namespace {

namespace asio = boost::asio;
using tavrel::testing::FakeWebSocket;

// main sends the first three entries by index to open each IDE connection, so they must keep their
// places. The order of the others is free, since they are drawn at random.
const std::vector<std::string> kIdeFrames = {
    R"({"messageType": "workspaceDirectory", "data": {"workspaceDirectory": "/tmp"}})",
    R"({"messageType": "uniqueId", "data": {"uniqueId": "fuzz"}})",
    R"({"messageType": "getSessionId", "data": {}})",
    R"({"messageType": "setFileOpen", "data": {"filepath": "/a.py", "open": true}})",
    R"({"messageType": "setSuggestionsLocked", "data": {"filepath": "/a.py", "locked": false}})",
    R"({"messageType": "fileEdits", "data": {"fileEdits": [{"fileEdit": {"filepath": "/a", "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}}, "replacement": "x"}, "fileContents": "ab"}]}})",
    R"({"messageType": "highlightedCodePush", "data": {"highlightedCode": [{"filepath": "/a", "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}}, "contents": "a"}]}})",
    R"({"messageType": "commandOutput", "data": {"output": "Traceback"}})",
    R"({"messageType": "acceptRejectSuggestion", "data": {"accepted": true}})",
    R"({"messageType": "acceptRejectDiff", "data": {"accepted": false}})",
    R"({"messageType": "mainUserInput", "data": {"input": "hello"}})",
    R"({"messageType": "deleteAtIndex", "data": {"index": 0}})",
    R"({"messageType": "readFile", "data": {"contents": "text"}})",
    R"({"messageType": "openFiles", "data": {"openFiles": ["/a"]}})",
    R"({"messageType": "runCommand", "data": {}})",
    R"({"messageType": "getUserSecret", "data": {"value": "v"}})",
};

const std::vector<std::string> kGuiFrames = {
    R"({"messageType": "main_input", "data": {"input": "hi"}})",
    R"({"messageType": "step_user_input", "data": {"input": "x", "index": 0}})",
    R"({"messageType": "refinement_input", "data": {"input": "x", "index": 0}})",
    R"({"messageType": "reverse_to_index", "data": {"index": 0}})",
    R"({"messageType": "retry_at_index", "data": {"index": 1}})",
    R"({"messageType": "clear_history", "data": {}})",
    R"({"messageType": "delete_at_index", "data": {"index": 0}})",
    R"({"messageType": "delete_context_with_ids", "data": {"ids": ["code-1"]}})",
    R"({"messageType": "toggle_adding_highlighted_code", "data": {}})",
    R"({"messageType": "set_editing_at_indices", "data": {"indices": ["code-0"]}})",
    R"({"messageType": "show_logs_at_index", "data": {"index": 0}})",
    R"({"messageType": "select_context_item", "data": {"id": "file-a", "query": "q"}})",
};

// Values that are valid JSON but often of the wrong type for the field. 9223372036854775808 is one
// more than a signed 64-bit integer can hold.
const std::vector<std::string> kValues = {"null", "true", "-1", "9223372036854775808", "1.5", "\"\"",
                                          "[]", "{}", "\"\\u00e9\\ud83d\\ude00\"", "[[[[]]]]"};

// Returns the frame changed in one of six equally likely ways, one of which is no change. It works
// on its own copy, so the corpus stays intact.
std::string mutate(std::string frame, std::mt19937& rng) {
  // pick(n) yields 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest
  // size_t; hence the empty check in case 1 and the + 1 in case 2.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  switch (pick(6)) {
    case 0:
      return frame;
    case 1:  // flip a byte
      // The new byte can be any value, so the text may stop being valid UTF-8.
      if (!frame.empty()) frame[pick(frame.size())] = static_cast<char>(pick(256));
      return frame;
    case 2:  // cut short
      return frame.substr(0, pick(frame.size() + 1));
    case 3: {  // replace a value after a colon
      // Starting at a random offset lets later colons be chosen too. A start beyond the last colon
      // finds none and leaves the frame as it was.
      const auto colon = frame.find(':', pick(frame.size()));
      if (colon == std::string::npos) return frame;
      // The value is taken to end at the first comma or closing brace, so an object is replaced
      // only in part: "data": {"index": 0}} can become "data": null}}, with one brace too many.
      const auto end = frame.find_first_of(",}", colon);
      return frame.substr(0, colon + 1) + " " + kValues[pick(kValues.size())] +
             (end == std::string::npos ? "" : frame.substr(end));
    }
    case 4:  // random bytes
    {
      std::string random(pick(64), '\0');
      for (char& c : random) c = static_cast<char>(pick(256));
      return random;
    }
    default:  // drop a member
      // The result is still valid JSON but has no data member, such as {"messageType":
      // "clear_history", "x": 1}.
      if (auto at = frame.find("\"data\""); at != std::string::npos) return frame.substr(0, at) + "\"x\": 1}";
      return frame;
  }
}

}  // namespace

// Runs everything on one io_context: a driver coroutine opens connections, pushes frames until the
// deadline, then shuts the manager down and stops the loop that main waits in.
int main(int argc, char** argv) {
  using namespace tavrel;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
  // The driver and mutate draw from this one generator. Timers and the deadline still follow the
  // clock, so the same seed need not give exactly the same run.
  std::mt19937 rng(seed);
  tavrel::testing::TempHome home;
  asio::io_context ioc;
  PostHogLogger telemetry{AnalyticsSettings{}, false};
  TaskGroup server_tasks(ioc.get_executor(), "server", telemetry.task_failure_reporter());
  TaskGroup connection_tasks(server_tasks, "connections");
  const EngineServices services = tavrel::testing::engine_services_without_policy(telemetry);
  server::SessionManager manager(server_tasks, services);
  tavrel::testing::use_scripted_sessions(manager);
  server::AppStatus status;
  std::size_t frames = 0, connections = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  // The coroutine refers to main's locals, which stay alive because main is held in ioc.run()
  // until the driver stops it.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer turn(ioc);
        std::shared_ptr<FakeWebSocket> ide, panel;
        while (std::chrono::steady_clock::now() < deadline) {
          if (!ide || ide->server_closed() || ide->client_disconnected()) {
            // Only the ids fuzz0, fuzz1 and fuzz2 occur, so new connections keep naming sessions
            // that earlier ones used.
            ide = std::make_shared<FakeWebSocket>(
                ioc.get_executor(), "/ide/ws",
                std::map<std::string, std::string>{{"session_id", "fuzz" + std::to_string(rng() % 3)}});
            // An exception that ends this connection is dropped, so a bad frame costs one
            // connection and the run goes on.
            asio::co_spawn(ioc, server::serve_ide_connection(ide, manager, status, connection_tasks, {}), [](std::exception_ptr) {});
            // These three go out unmutated, so every IDE connection starts with a well-formed
            // opening.
            ide->push(kIdeFrames[0]);
            ide->push(kIdeFrames[1]);
            ide->push(kIdeFrames[2]);
            ++connections;
          }
          // A panel needs a session to join, so until the manager lists one, frames go to the IDE
          // side alone.
          if ((!panel || panel->server_closed() || panel->client_disconnected()) && !manager.session_ids().empty()) {
            const std::string id = manager.session_ids()[rng() % manager.session_ids().size()];
            // If admission is refused, a later turn tries again with a newly drawn id.
            if (co_await server::admit_gui_connection(manager, id)) {
              panel = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws",
                                                      std::map<std::string, std::string>{{"session_id", id}});
              asio::co_spawn(ioc, server::serve_gui_connection(panel, manager, status, connection_tasks), [](std::exception_ptr) {});
              ++connections;
            }
          }
          const bool to_ide = !panel || rng() % 2 == 0;
          const auto& corpus = to_ide ? kIdeFrames : kGuiFrames;
          std::string frame = mutate(corpus[rng() % corpus.size()], rng);
          (to_ide ? ide : panel)->push(std::move(frame));
          ++frames;
          // About one frame in 200 is followed by a disconnect, which makes a later turn replace
          // that connection.
          if (rng() % 200 == 0) (to_ide ? ide : panel)->disconnect();
          // Waiting 0 to 199 microseconds hands the thread to the connection coroutines, which
          // share it with this loop.
          turn.expires_after(std::chrono::microseconds(rng() % 200));
          co_await turn.async_wait(asio::use_awaitable);
        }
        // The exit flag is set before the sockets drop and the exit pass runs, so the connections
        // end with it already raised.
        status.should_exit = true;
        if (ide) ide->disconnect();
        if (panel) panel->disconnect();
        co_await server::exit_pass(&manager);
        // Makes ioc.run() return even if some work is still pending.
        ioc.stop();
      },
      [](std::exception_ptr e) {
        // Unlike a connection's error, one in the driver itself leaves ioc.run() and ends the
        // program.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  std::cout << "fuzz_protocols: seed " << seed << ", " << frames << " frames on " << connections
            << " connections, " << manager.session_ids().size() << " sessions live at the end\n";
  return 0;
}
