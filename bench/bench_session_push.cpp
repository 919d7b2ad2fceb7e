// One session with the panel attached over a real WebSocket on 127.0.0.1: a
// step streams 2,000 model pieces into its description, after a history of
// 200 nodes, and every piece pushes the full state to the panel. Reports the
// process CPU per pushed state (server and the in-process panel client
// together, so an upper bound for the server) and the time from a piece to
// the panel's frame holding it (median, p99).
//
//   bench_session_push [pieces=2000] [nodes=200]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/autopilot.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/task_group.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "support/test_services.h"
#include "plugins/steps/core_steps.h"
#include "server/application.h"
#include "server/gui_protocol_server.h"
#include "server/http_server.h"
#include "server/ide_protocol_server.h"
#include "server/session_manager.h"
#include "support/fake_websocket.h"
#include "support/scripted_llm.h"
#include "support/scripted_sessions.h"

namespace tavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Streams `pieces` pieces into its description, pushing the state after each.
class StreamStep : public RecordBase<StreamStep, Step> {
 public:
  TAVREL_KIND(StreamStep)
  std::shared_ptr<Autopilot>* autopilot = nullptr;
  std::vector<Clock::time_point>* sent = nullptr;
  int pieces = 0;
  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    std::string text;
    for (int i = 0; i < pieces; ++i) {
      text += "word ";
      description = text + "@" + std::to_string(i) + "@";
      sent->push_back(Clock::now());
      co_await (*autopilot)->update_subscribers();
    }
    co_return nullptr;
  }
};
TAVREL_DEFINE_KIND(StreamStep, "bench")

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The piece number a frame carries, -1 for none.
int piece_of(const std::string& frame) {
  const auto end = frame.rfind('@');
  if (end == std::string::npos || end == 0) return -1;
  const auto start = frame.rfind('@', end - 1);
  if (start == std::string::npos) return -1;
  return std::atoi(frame.c_str() + start + 1);
}

}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string home = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  Logger quiet;
  quiet.set_stderr_enabled(false);
  LoggerInstallation installed(quiet);

  asio::io_context ioc;
  PostHogLogger telemetry{AnalyticsSettings{}, false};
  TaskGroup server_tasks(ioc.get_executor(), "server", telemetry.task_failure_reporter());
  TaskGroup connection_tasks(server_tasks, "connections");
  const EngineServices services = tavrel::testing::engine_services_without_policy(telemetry);
  server::SessionManager manager(server_tasks, services);
  tavrel::testing::use_scripted_sessions(manager);

  server::AppStatus status;
  server::Application app;
  server::WebSocketRoute route{[&](std::shared_ptr<server::WebSocketConnection> ws) {
                                 return server::serve_gui_connection(std::move(ws), manager, status, connection_tasks);
                               },
                               {"session_id"}};
  app.mount_websocket("/gui/ws", std::move(route));
  server::HttpServer http(ioc, app);
  http.listen(0);

  std::vector<Clock::time_point> sent, received(static_cast<std::size_t>(pieces));
  std::shared_ptr<Autopilot> autopilot;
  double cpu_start = 0, cpu_end = 0;
  int frames = 0;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ide_socket = std::make_shared<testing::FakeWebSocket>(ioc.get_executor(), "/ide/ws");
        auto ide = std::make_shared<server::IdeProtocolServer>(manager, ide_socket, connection_tasks);
        auto session = co_await manager.new_session(ide, std::string("bench"));
        autopilot = session->autopilot;
        for (int i = 0; i < nodes; ++i) {
          auto step = std::make_shared<MessageStep>();
          step->name = "Message " + std::to_string(i);
          step->message = std::string(200, 'x');
          step->description = "A node of the history, about as long as a short answer. " + std::string(300, 'y');
          co_await autopilot->run_from_step(step);
        }

        beast::websocket::stream<beast::tcp_stream> client(ioc);
        co_await beast::get_lowest_layer(client).async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), http.port()), asio::use_awaitable);
        co_await client.async_handshake("127.0.0.1", "/gui/ws?session_id=bench", asio::use_awaitable);
        beast::flat_buffer buffer;
        co_await client.async_read(buffer, asio::use_awaitable);  // the first state
        buffer.clear();

        auto stream = make_record<StreamStep>();
        stream->name = "Stream";
        stream->autopilot = &autopilot;
        stream->sent = &sent;
        stream->pieces = pieces;
        bool done = false;
        cpu_start = cpu_seconds();
        asio::co_spawn(ioc, autopilot->run_from_step(stream), [&](std::exception_ptr e) {
          done = true;
          if (e) std::rethrow_exception(e);
        });
        int last = -1;
        while (last < pieces - 1) {
          co_await client.async_read(buffer, asio::use_awaitable);
          ++frames;
          const std::string frame = beast::buffers_to_string(buffer.data());
          buffer.clear();
          const int piece = piece_of(frame);
          if (piece > last) {
            received[static_cast<std::size_t>(piece)] = Clock::now();
            last = piece;
          }
        }
        cpu_end = cpu_seconds();
        status.should_exit = true;
        co_await client.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
        http.shutdown();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();

  std::vector<double> latency_ms;
  for (int i = 0; i < pieces && i < static_cast<int>(sent.size()); ++i) {
    latency_ms.push_back(std::chrono::duration<double, std::milli>(received[static_cast<std::size_t>(i)] - sent[static_cast<std::size_t>(i)]).count());
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto at = [&](double q) { return latency_ms[static_cast<std::size_t>(q * static_cast<double>(latency_ms.size() - 1))]; };
  std::cout << fmt::format(
      "session push: {} pieces into {} nodes, {} frames; CPU per push {:.3f} ms (server and client); "
      "piece to panel frame: median {:.3f} ms, p99 {:.3f} ms\n",
      pieces, nodes, frames, (cpu_end - cpu_start) * 1000.0 / pieces, at(0.5), at(0.99));
  std::filesystem::remove_all(home);
  return 0;
}
