// The panel's state pushes end to end: sessions with a history of 200 nodes,
// a step streaming model pieces into its description (every piece pushes the
// full state), and each panel a separate process reading the WebSocket on
// 127.0.0.1, so the CPU measured is the server's alone.
//
//   bench_session_push paced <state bytes> [pieces=1000] [rate=100]
//       pieces at `rate` a second, as a fast model streams them
//   bench_session_push unpaced <state bytes> [pieces=2000]
//       pieces as fast as the step makes them
//   bench_session_push stuck <state bytes> [pieces=5000]
//       one panel stops reading while its session streams; a second session
//       with a reading panel streams at 100 pieces a second beside it
//
// Reports the frames the panel received, the server's CPU per piece, the
// time from a piece to the first frame that shows it (median, p99), the time
// from the last piece to the frame holding it, and the server's RSS growth.

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/autopilot.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/task_group.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "plugins/steps/core_steps.h"
#include "process_usage.h"
#include "server/application.h"
#include "server/gui_protocol_server.h"
#include "server/http_server.h"
#include "server/ide_protocol_server.h"
#include "server/session_manager.h"
#include "support/fake_websocket.h"
#include "support/scripted_llm.h"
#include "support/scripted_sessions.h"
#include "support/test_services.h"

namespace tavrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct StreamPlan {
  int pieces = 0;
  double rate = 0;  // pieces a second; 0: as fast as the step goes
  std::vector<Clock::time_point> sent;
  std::vector<double>* rss_samples = nullptr;
};

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Streams the plan's pieces into its description, pushing the state after each.
class StreamStep : public RecordBase<StreamStep, Step> {
 public:
  TAVREL_KIND(StreamStep)
  std::shared_ptr<Autopilot> autopilot;
  StreamPlan* plan = nullptr;
  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    std::string text;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    for (int i = 0; i < plan->pieces; ++i) {
      if (plan->rate > 0) {
        pace.expires_at(start + std::chrono::nanoseconds(static_cast<long long>(i * 1e9 / plan->rate)));
        co_await pace.async_wait(asio::use_awaitable);
      } else {
        // A model's pieces come from a socket: the step waits for each.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      text += "word ";
      description = text + "@" + std::to_string(i) + "@";
      plan->sent.push_back(Clock::now());
      co_await autopilot->update_subscribers();
      if (plan->rss_samples && i % 50 == 0) plan->rss_samples->push_back(rss_bytes());
    }
    co_return nullptr;
  }
};
TAVREL_DEFINE_KIND(StreamStep, "bench")

using tavrel::bench::cpu_seconds;
using tavrel::bench::minor_faults;

// The piece number a frame carries, -1 for none.
int piece_of(std::string_view frame) {
  const auto end = frame.rfind('@');
  if (end == std::string_view::npos || end == 0) return -1;
  const auto start = frame.rfind('@', end - 1);
  if (start == std::string_view::npos) return -1;
  int piece = 0;
  for (std::size_t i = start + 1; i < end; ++i) piece = piece * 10 + (frame[i] - '0');
  return piece;
}

// ------------------------------------------------------------ the panel process

// The panel's side of the WebSocket without a WebSocket library: a browser
// takes a frame in with its network stack's large reads, whereas Beast's
// client reads 64 KiB at a time and checks the UTF-8 of every byte as it
// goes, which took this panel 6-8 ms of its own CPU per 1.5 MB state: more
// than the server's whole delivery, and in the measured latency. With
// TAVREL_BENCH_PANEL=beast the panel reads with Beast instead.
class RawPanel {
 public:
  explicit RawPanel(int fd) : fd_(fd), buffer_(4 << 20) {}

  // The handshake, its response read up to the blank line; bytes after it
  // are the first frames.
  bool handshake(const std::string& target) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(request.data(), request.size())) return false;
    for (;;) {
      const std::string_view got(buffer_.data(), end_);
      const auto blank = got.find("\r\n\r\n");
      if (blank != std::string_view::npos) {
        if (got.substr(0, 12) != "HTTP/1.1 101") return false;
        begin_ = blank + 4;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // The next text message, or nullopt when the connection ended. Pings are
  // answered; the view lasts until the next call.
  std::optional<std::string_view> next() {
    message_.clear();
    bool fragmented = false;
    for (;;) {
      std::size_t header = 2;
      while (available() < 2) if (!fill()) return std::nullopt;
      const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
      const bool fin = (h[0] & 0x80) != 0;
      const int opcode = h[0] & 0x0f;
      std::uint64_t length = h[1] & 0x7f;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      while (available() < header) if (!fill()) return std::nullopt;
      h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
      if (header > 2) {
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = length << 8 | h[i];
      }
      if (buffer_.size() < header + length) {
        compact();
        buffer_.resize(header + length);
      }
      while (available() < header + length) if (!fill()) return std::nullopt;
      const char* payload = buffer_.data() + begin_ + header;
      begin_ += header + length;
      if (opcode == 0x8) return std::nullopt;
      if (opcode == 0x9) {
        pong(payload, length);
        continue;
      }
      if (opcode == 0xa) continue;
      if (fin && !fragmented) return std::string_view(payload, length);
      message_.append(payload, length);
      fragmented = true;
      if (fin) return std::string_view(message_);
    }
  }

 private:
  std::size_t available() const { return end_ - begin_; }

  // Reads what the socket has, with the unread bytes moved to the front.
  bool fill() {
    compact();
    if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
    const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  void compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, available());
    end_ -= begin_;
    begin_ = 0;
  }

  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // A client's frames are masked; a zero mask leaves the payload as it is.
  void pong(const char* payload, std::uint64_t length) {
    std::string frame;
    frame += static_cast<char>(0x8a);
    frame += static_cast<char>(0x80 | static_cast<int>(length));
    frame.append(4, '\0');
    frame.append(payload, length);
    send_all(frame.data(), frame.size());
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::string message_;
};

// Reads the session's panel until the frame holding piece `last` and writes
// "piece steady-clock-ns bytes" per frame to `out`. With `stuck`, connects,
// takes the first state and then reads nothing until killed.
[[noreturn]] void panel_process(unsigned short port, const std::string& session, int last, bool stuck,
                                const std::string& out) {
  const char* kind = std::getenv("TAVREL_BENCH_PANEL");
  const bool beast_panel = kind && std::string_view(kind) == "beast";
  try {
    asio::io_context ioc;
    const std::string target = "/gui/ws?session_id=" + session;
    // Until the session exists; a stream whose handshake failed is not
    // used again.
    std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>> stream;
    std::unique_ptr<RawPanel> raw;
    beast::flat_buffer buffer;
    std::size_t first_bytes = 0;
    for (int attempt = 0;; ++attempt) {
      try {
        stream = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(ioc);
        asio::ip::tcp::socket& socket = stream->next_layer();
        socket.open(asio::ip::tcp::v4());
        if (stuck) socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A panel that came while its session was still starting may be
        // closed before its first state: it comes again.
        if (beast_panel) {
          stream->handshake("127.0.0.1", target);
          stream->read_message_max(0);
          buffer.clear();
          stream->read(buffer);
          first_bytes = buffer.size();
        } else {
          raw = std::make_unique<RawPanel>(socket.native_handle());
          if (!raw->handshake(target)) throw std::runtime_error("handshake refused");
          const auto first = raw->next();
          if (!first) throw std::runtime_error("closed before the first state");
          first_bytes = first->size();
        }
        break;
      } catch (const std::exception&) {
        if (attempt > 12000) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("-1 {} {}", Clock::now().time_since_epoch().count(), first_bytes));
    {
      std::ofstream ready(out + ".ready");
    }
    if (stuck) {
      for (;;) pause();
    }
    for (;;) {
      std::string_view frame;
      if (beast_panel) {
        buffer.clear();
        stream->read(buffer);
        // Read where it lies: a panel's own copies are not the server's cost.
        frame = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
      } else {
        const auto message = raw->next();
        if (!message) throw std::runtime_error("the server closed the panel");
        frame = *message;
      }
      const auto now = Clock::now().time_since_epoch().count();
      const int piece = piece_of(frame);
      lines.push_back(fmt::format("{} {} {}", piece, now, frame.size()));
      if (piece >= last) break;
    }
    std::ofstream file(out);
    for (const auto& line : lines) file << line << '\n';
    file.close();
    _exit(0);
  } catch (const std::exception& e) {
    std::cerr << "panel: " << e.what() << '\n';
    _exit(1);
  }
}

struct Frame {
  int piece;
  Clock::time_point at;
  std::size_t bytes;
};

std::vector<Frame> read_frames(const std::string& path) {
  std::vector<Frame> frames;
  std::ifstream in(path);
  int piece;
  long long ns;
  std::size_t bytes;
  while (in >> piece >> ns >> bytes) frames.push_back({piece, Clock::time_point(Clock::duration(ns)), bytes});
  return frames;
}

struct Latency {
  double median = 0, p99 = 0, final = -1;
  std::size_t frames = 0, state_bytes = 0;
  double megabytes = 0;
};

// A piece shows in the first frame holding it or a later piece.
Latency latencies(const std::vector<Frame>& frames, const std::vector<Clock::time_point>& sent) {
  Latency out;
  std::vector<double> ms;
  std::size_t f = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    while (f < frames.size() && frames[f].piece < static_cast<int>(i)) ++f;
    if (f == frames.size()) break;
    ms.push_back(std::chrono::duration<double, std::milli>(frames[f].at - sent[i]).count());
  }
  for (const Frame& frame : frames) {
    if (frame.piece < 0) continue;
    ++out.frames;
    out.megabytes += static_cast<double>(frame.bytes) / 1e6;
  }
  if (!frames.empty()) out.state_bytes = frames.front().bytes;
  if (ms.empty()) return out;
  if (ms.size() == sent.size()) out.final = ms.back();
  std::sort(ms.begin(), ms.end());
  out.median = ms[ms.size() / 2];
  out.p99 = ms[static_cast<std::size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  return out;
}

}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  const std::string mode = argc > 1 ? argv[1] : "unpaced";
  const std::size_t state_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1500000;
  const bool stuck_mode = mode == "stuck";
  const int pieces = argc > 3 ? std::atoi(argv[3]) : mode == "paced" ? 1000 : stuck_mode ? 5000 : 2000;
  const double rate = mode == "paced" ? (argc > 4 ? std::atof(argv[4]) : 100.0) : 0.0;
  const int nodes = 200;

  std::string home = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  // As the server sets it (src/server/main.cpp), for comparable RSS.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  Logger quiet;
  quiet.set_stderr_enabled(std::getenv("TAVREL_BENCH_LOG") != nullptr);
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

  // The streaming session "a" and, when stuck, "b" beside it.
  struct Panel {
    std::string session;
    bool stuck = false;
    int last = 0;
    pid_t pid = 0;
    std::string out;
    StreamPlan plan;
  };
  std::vector<Panel> panels;
  panels.push_back({"a", stuck_mode, pieces - 1, 0, home + "/frames-a", {}});
  panels.back().plan.pieces = pieces;
  panels.back().plan.rate = rate;
  if (stuck_mode) {
    panels.push_back({"b", false, 0, 0, home + "/frames-b", {}});
    // Streams while the stuck session does, a fast model's pace.
    panels.back().plan.pieces = 1000;
    panels.back().plan.rate = 100;
    panels.back().last = panels.back().plan.pieces - 1;
  }
  for (Panel& p : panels) {
    p.pid = fork();
    if (p.pid == 0) panel_process(http.port(), p.session, p.last, p.stuck, p.out);
  }

  std::vector<double> rss_samples;
  double cpu_start = 0, cpu_end = 0, rss_start = 0, rss_end = 0;
  long faults_start = 0, faults_end = 0;
  double stream_seconds = 0;
  bool streams_finished = true;
  std::size_t state_size = 0;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<std::shared_ptr<Autopilot>> autopilots;
        for (Panel& p : panels) {
          auto ide_socket = std::make_shared<testing::FakeWebSocket>(ioc.get_executor(), "/ide/ws");
          auto ide = std::make_shared<server::IdeProtocolServer>(manager, ide_socket, connection_tasks);
          auto session = co_await manager.new_session(ide, p.session);
          auto autopilot = session->autopilot;
          // Nodes padded so that the state comes to about `state_bytes`. A
          // message node holds its text three times: as the message, as the
          // description its step gives itself, and as its observation.
          const std::size_t base = (co_await autopilot->get_full_state())->to_json_text().size();
          auto probe = std::make_shared<MessageStep>();
          probe->name = "Message 000";
          probe->message = "";
          probe->description = "";
          const std::size_t overhead =
              HistoryNode::make(probe, 0, std::make_shared<TextObservation>(std::string()), false)
                  ->to_json_text()
                  .size() +
              2;
          const std::size_t per_node = state_bytes > base ? (state_bytes - base) / nodes : 0;
          const std::size_t pad = per_node > overhead ? (per_node - overhead) / 3 : 1;
          for (int i = 0; i < nodes; ++i) {
            auto step = std::make_shared<MessageStep>();
            step->name = fmt::format("Message {:03}", i);
            step->message = std::string(pad, 'y');
            step->description = step->message;
            co_await autopilot->run_from_step(step);
          }
          // The steps' description tasks settle first.
          asio::steady_timer settle(ioc, std::chrono::milliseconds(50));
          co_await settle.async_wait(asio::use_awaitable);
          state_size = (co_await autopilot->get_full_state())->to_json_text().size();
          autopilots.push_back(autopilot);
        }
        asio::steady_timer poll(ioc);
        // Every panel has its first state.
        for (;;) {
          bool ready = true;
          for (const Panel& p : panels) ready = ready && std::filesystem::exists(p.out + ".ready");
          if (ready) break;
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::use_awaitable);
        }

        // Woken when a stream ends or a panel exits, never on a clock: the
        // CPU measured is the server's, and a poll every 20 ms cost it a
        // wake-up for every two pieces.
        asio::steady_timer wake(ioc);
        asio::signal_set children(ioc, SIGCHLD);
        std::function<void()> watch_children = [&] {
          children.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            wake.cancel();
            watch_children();
          });
        };
        watch_children();
        rss_start = rss_bytes();
        cpu_start = cpu_seconds();
        faults_start = minor_faults();
        const auto started = Clock::now();
        int running = 0;
        for (std::size_t i = 0; i < panels.size(); ++i) {
          auto stream = make_record<StreamStep>();
          stream->name = "Stream";
          stream->autopilot = autopilots[i];
          stream->plan = &panels[i].plan;
          if (i == 0) stream->plan->rss_samples = &rss_samples;
          ++running;
          asio::co_spawn(ioc, autopilots[i]->run_from_step(stream), [&](std::exception_ptr e) {
            --running;
            wake.cancel();
            if (e) std::cerr << "stream failed\n";
          });
        }
        // Until every stream has ended and every reading panel has its last
        // piece; a stream that cannot finish gives up after two minutes.
        for (;;) {
          bool done = running == 0;
          for (Panel& p : panels) {
            if (p.stuck || p.pid == 0) continue;
            int wstatus = 0;
            if (waitpid(p.pid, &wstatus, WNOHANG) == p.pid) p.pid = 0;
            done = done && p.pid == 0;
          }
          if (done) break;
          if (Clock::now() - started > std::chrono::minutes(2)) {
            streams_finished = false;
            break;
          }
          wake.expires_at(started + std::chrono::minutes(2));
          boost::system::error_code woken;
          co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        children.cancel();
        cpu_end = cpu_seconds();
        faults_end = minor_faults();
        rss_end = rss_bytes();
        stream_seconds = std::chrono::duration<double>(Clock::now() - started).count();
        status.should_exit = true;
        for (Panel& p : panels)
          if (p.pid > 0) kill(p.pid, SIGKILL);
        http.shutdown();
        server_tasks.cancel();
        ioc.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  for (Panel& p : panels)
    if (p.pid > 0) waitpid(p.pid, nullptr, 0);

  const int total_pieces = [&] {
    int n = 0;
    for (const Panel& p : panels) n += static_cast<int>(p.plan.sent.size());
    return n;
  }();
  std::cout << fmt::format("{} {} ({} byte state, {} pieces{}): server CPU per piece {:.3f} ms ({:.2f} s CPU in {:.2f} s; {:.1f} page faults per piece){}\n", mode,
                           state_bytes, state_size, pieces, rate > 0 ? fmt::format(" at {}/s", rate) : "",
                           (cpu_end - cpu_start) * 1000.0 / total_pieces, cpu_end - cpu_start, stream_seconds,
                           static_cast<double>(faults_end - faults_start) / total_pieces,
                           streams_finished ? "" : "; a stream did NOT finish within 2 minutes");
  for (const Panel& p : panels) {
    if (p.stuck) {
      double peak = rss_end;
      for (double r : rss_samples) peak = std::max(peak, r);
      std::cout << fmt::format(
          "  session {} (panel not reading): {} of {} pieces streamed in {:.2f} s; server RSS grew {:.1f} MB at "
          "most ({:.2f} states)\n",
          p.session, p.plan.sent.size(), p.plan.pieces, stream_seconds, (peak - rss_start) / 1e6,
          (peak - rss_start) / static_cast<double>(state_size));
      continue;
    }
    const Latency l = latencies(read_frames(p.out), p.plan.sent);
    std::cout << fmt::format(
        "  session {}: {} frames ({:.0f} MB; first state {} bytes) for {} pieces; piece to panel frame median "
        "{:.3f} ms, p99 {:.3f} ms; last piece to final state {}\n",
        p.session, l.frames, l.megabytes, l.state_bytes, p.plan.sent.size(), l.median, l.p99,
        l.final >= 0 ? fmt::format("{:.3f} ms", l.final) : std::string("never arrived"));
  }
  std::filesystem::remove_all(home);
  return 0;
}
