// The cost of one streamed piece's state push, in instructions under
// callgrind, beside the bare program: a history of N nodes (~750 B each), the
// last node's step streaming, and after each piece the state written and
// sent through the panel's sink and the server's WebSocket over 127.0.0.1 to
// a reader in another process. The bare program writes the same bytes per
// piece with Beast and nothing else. Only the pieces are counted (the
// set-up and the reader, a process of its own, are not).
//
//   valgrind --tool=callgrind --collect-atstart=no bench_state_push full|patch|bare <nodes> [pieces=200]
//
// Prints the bytes per piece and, for patch, the changed node's JSON size.

#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/full_state.h"
#include "core/state_text.h"
#include "server/application.h"
#include "server/beast_websocket.h"
#include "server/panel_sink.h"

using namespace tavrel;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string node_description(int i) {
  std::string text = "Answer " + std::to_string(i) + ": ";
  while (text.size() < 560) text += "the loop adds the prices and applies the tax once; ";
  return text;
}

// The panel: reads and drops whatever comes, until the server closes.
[[noreturn]] void reader(unsigned short port) {
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().open(asio::ip::tcp::v4());
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(16 << 20));
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/gui/ws");
  std::vector<char> buffer(1 << 20);
  const int fd = ws.next_layer().native_handle();
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s full|patch|bare <nodes> [pieces]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "reader") reader(static_cast<unsigned short>(std::atoi(argv[2])));
  const int nodes = std::atoi(argv[2]);
  const int pieces = argc > 3 ? std::atoi(argv[3]) : 200;

  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  const pid_t child = fork();
  // Started anew, so that under valgrind (which follows no exec by default)
  // the panel reads at native speed, as a browser would.
  if (child == 0) {
    const std::string port_text = std::to_string(port);
    execl(argv[0], argv[0], "reader", port_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  asio::ip::tcp::socket socket = acceptor.accept();
  // Room for a whole state, so that a write is one call whatever the
  // reader's pace: the count is then the same from run to run.
  socket.set_option(asio::socket_base::send_buffer_size(16 << 20));

  std::set<const HistoryNode*> running;
#ifdef TAVREL_BENCH_BASELINE
  StateTextWriter writer([&](const HistoryNode& n) { return running.count(&n) > 0; });
#else
  // As the session's engine counts the steps it began.
  StateTextWriter writer([&](const HistoryNode& n) { return running.count(&n) > 0; },
                         [&] { return static_cast<std::uint64_t>(running.size()); });
  writer.track_changes(mode == "patch");
#endif
  auto state = std::make_shared<FullState>();
  state->history = History::from_empty();
  for (int i = 0; i + 1 < nodes; ++i) {
    auto step = make_record<Step>();
    step->name = "Chat";
    step->description = node_description(i);
    state->history->add_node(HistoryNode::make(step, 0, nullptr, false));
  }
  auto streaming_step = make_record<Step>();
  streaming_step->name = "Chat";
  auto streaming = HistoryNode::make(streaming_step, 0);
  state->history->add_node(streaming);
  running.insert(streaming.get());
  std::string answer = node_description(nodes);

  std::size_t bytes = 0, node_bytes = 0;
  if (mode == "bare") {
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept();
    ws.auto_fragment(false);  // one frame a message, as the server sends
    for (int i = -10; i < pieces; ++i) {
      // The same bytes as the full state's message, made outside the count.
      answer += "word ";
      streaming_step->description = answer;
      const std::string message =
          R"({"messageType": "state_update", "data": {"state": )" + writer.write(*state)->str() + "}}";
      if (i >= 0) CALLGRIND_TOGGLE_COLLECT;
      ws.write(asio::buffer(message));
      if (i >= 0) CALLGRIND_TOGGLE_COLLECT;
      if (i >= 0) bytes += message.size();
    }
    ws.next_layer().close();
  } else {
    server::RequestTarget target{"/gui/ws", {}};
    auto ws = std::make_shared<server::BeastWebSocket>(beast::tcp_stream(std::move(socket)), target, "127.0.0.1");
    ws->stream().accept();
    ws->stream().auto_fragment(false);  // as the server sets it
#ifdef TAVREL_BENCH_BASELINE
    auto sink = std::make_shared<server::PanelSink>(ws, ioc.get_executor(), "bench");
#else
    auto sink = std::make_shared<server::PanelSink>(ws, ioc.get_executor(), "bench",
                                                    server::kDefaultPanelStallTimeout, mode == "patch");
#endif
    for (int i = -10; i < pieces; ++i) {
      if (i >= 0) CALLGRIND_TOGGLE_COLLECT;
      answer += "word ";
      streaming_step->description = answer;
      StateTextPtr text = writer.write(*state);
      sink->push_state(text);
      while (!sink->idle()) ioc.run_one();
      if (i >= 0) CALLGRIND_TOGGLE_COLLECT;
      if (i < 0) continue;
      // With the envelope's bytes around the data.
#ifndef TAVREL_BENCH_BASELINE
      if (mode == "patch") {
        bytes += text->patch->data_json().size() + std::string_view(R"({"messageType": "state_patch", "data": })").size();
        node_bytes += streaming->to_json_text().size();
        continue;
      }
#endif
      bytes += text->size() + std::string_view(R"({"messageType": "state_update", "data": {"state": }})").size();
    }
    ws->force_close();
  }
  waitpid(child, nullptr, 0);
  std::printf("%s nodes=%d pieces=%d bytes_per_piece=%zu", mode.c_str(), nodes, pieces,
              bytes / static_cast<std::size_t>(pieces));
  if (node_bytes) std::printf(" changed_node_json=%zu", node_bytes / static_cast<std::size_t>(pieces));
  std::printf("\n");
}
