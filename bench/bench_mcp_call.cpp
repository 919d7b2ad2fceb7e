// One tools/call round trip to a stdio MCP server through Tavrel's client
// (the session, its time limit and progress bookkeeping, the transport's
// write queue) beside a minimal client that writes the request line and
// blocks reading the answer line, against the same server program in the
// same run. Goal: under 1 ms added at p99. Rounds alternate between the two
// so that machine noise falls on both.
//
// Usage: bench_mcp_call <server-everything's dist/index.js> [calls per client]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "libs/mcp/client_session.h"
#include "libs/mcp/stdio_transport.h"
#include "libs/util/logging.h"

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Runs the same server program twice, once behind ClientSession and once behind MinimalClient, and
// times identical echo calls through each from one coroutine. The two clients take turns in blocks
// of 100, and a call is answered before the next one starts, so they never have timed calls in
// flight together. The minimal client blocks the thread, so the io_context handles nothing else
// during its block. Samples gather in two vectors of microseconds that are reduced to percentiles
// once the loop has ended.
extern char** environ;

namespace {

// The floor: the server on two pipes, one blocking write and read per call.
struct MinimalClient {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string buffer;
  long long next_id = 1;

  explicit MinimalClient(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::string node = "node", mode = "stdio";
    std::string script_copy = script;
    // argv needs mutable char pointers, so the strings are local copies that must live until
    // posix_spawnp returns.
    char* argv[] = {node.data(), script_copy.data(), mode.data(), nullptr};
    if (posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // With the write end of the output pipe still open here, read() would never report end of file
    // after the server exits, and read_line() would hang instead of aborting.
    close(in[0]);
    close(out[1]);
    close(devnull);
    to = in[1];
    from = out[0];
    // The constructor returns only after the initialize answer has come and the initialized
    // notification is written, so callers can send tools/call at once.
    call(R"("method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"floor","version":"1"}})");
    write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~MinimalClient() {
    close(to);
    close(from);
    kill(pid, SIGTERM);
    // Reaps the child, blocking until it has exited.
    waitpid(pid, nullptr, 0);
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (write(to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
  }
  // Looks in the buffer before reading, because one read can bring several lines: "a\nb" yields
  // "a" and keeps "b" for the next call. End of file aborts.
  std::string read_line() {
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(from, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends one request and reads lines until its answer (notifications skipped).
  void call(const std::string& body) {
    std::string id = std::to_string(next_id++);
    write_line(R"({"jsonrpc":"2.0","id":)" + id + "," + body + "}");
    // Expects the id as the answer's last member. The closing brace also keeps id 1 from matching
    // the answer to id 12.
    const std::string marker = "\"id\":" + id + "}";
    for (;;) {
      std::string line = read_line();
      // A request from the server may carry the same id number, so lines with a method are passed
      // over too.
      if (line.find(marker) != std::string::npos && line.find("\"method\"") == std::string::npos) return;
    }
  }
};

// Takes a copy because it sorts. With 2000 samples, p = 0.99 picks index 1980; the cap keeps p = 1
// in range. Needs at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mcp_call <server-everything dist/index.js> [calls]\n");
    return 2;
  }
  const std::string script = argv[1];
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int round = 100;
  tavrel::Logger quiet;
  quiet.set_stderr_enabled(false);
  tavrel::LoggerInstallation installed(quiet);

  asio::io_context ioc;
  tavrel::TaskGroup root(ioc.get_executor(), "bench");
  tavrel::mcp::McpServerConfig server;
  server.name = "everything";
  server.command = "node";
  server.args = {script, "stdio"};
  auto session = tavrel::mcp::ClientSession::create(
      root, tavrel::mcp::StdioTransport::spawn(ioc.get_executor(), server), tavrel::mcp::SessionOptions{.server_name = "everything"});
  MinimalClient floor(script);

  std::vector<double> ours, minimal;
  bool done = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await session->initialize();
    // Untimed calls on both clients, so start-up costs stay out of the samples.
    for (int warm = 0; warm < 50; ++warm) {
      json::object arguments{{"message", "warm"}};
      co_await session->call_tool("echo", std::move(arguments));
      floor.call(R"("method":"tools/call","params":{"name":"echo","arguments":{"message":"warm"}})");
    }
    // Whole rounds only: 250 calls become 300 for each client.
    for (int done_calls = 0; done_calls < calls; done_calls += round) {
      for (int i = 0; i < round; ++i) {
        // Built before the clock starts, and anew each time because the call moves it away.
        json::object arguments{{"message", "hello"}};
        auto start = Clock::now();
        auto result = co_await session->call_tool("echo", std::move(arguments));
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (result.content.empty()) std::abort();
      }
      for (int i = 0; i < round; ++i) {
        auto start = Clock::now();
        floor.call(R"("method":"tools/call","params":{"name":"echo","arguments":{"message":"hello"}})");
        minimal.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    co_await session->close();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  ioc.run();
  // run() also returns when it is out of work with the coroutine still suspended; only the flag
  // tells that from a finished run.
  if (!done) {
    std::fprintf(stderr, "the run did not finish\n");
    return 1;
  }
  std::printf("tools/call echo over stdio, %d calls each, microseconds:\n", calls);
  std::printf("  %-18s p50 %8.1f  p90 %8.1f  p99 %8.1f\n", "tavrel client", percentile(ours, 0.5), percentile(ours, 0.9), percentile(ours, 0.99));
  std::printf("  %-18s p50 %8.1f  p90 %8.1f  p99 %8.1f\n", "minimal client", percentile(minimal, 0.5), percentile(minimal, 0.9), percentile(minimal, 0.99));
  // Differences between the two percentiles, not percentiles of paired differences.
  std::printf("  added at p50 %.1f, at p99 %.1f\n", percentile(ours, 0.5) - percentile(minimal, 0.5),
              percentile(ours, 0.99) - percentile(minimal, 0.99));
  return 0;
}
