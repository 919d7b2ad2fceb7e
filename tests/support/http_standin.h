/*
 * Accepts connections on the caller's executor and gives each its own session coroutine, which
 * reads one request, records it, awaits the test's handler and shuts the socket down. The
 * coroutines work through `this`, so the server must stay in place while the executor can still
 * run them.
 */
#pragma once
// A stand-in HTTP server on 127.0.0.1 for client tests: records every request
// and lets the test write the answer (or not answer at all) on the socket.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers
  std::string body;
};

class StandInServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Handler = std::function<boost::asio::awaitable<void>(Socket&, const RecordedRequest&)>;

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so port() and url() are valid before the executor runs.
  StandInServer(boost::asio::any_io_executor ex, Handler handler)
      : acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    boost::asio::co_spawn(ex, accept_loop(), boost::asio::detached);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  // Counted on accept, before anything is read, so it can exceed the number of recorded requests.
  int connections() const { return connections_; }

  // Writes `text` on the socket.
  static boost::asio::awaitable<void> send(Socket& s, std::string text) {
    // `text` is taken by value, so the bytes live in this coroutine until the write ends.
    co_await boost::asio::async_write(s, boost::asio::buffer(text), boost::asio::use_awaitable);
  }
  static boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      // Runs apart from the loop, so a handler that never answers does not hold up other
      // connections.
      boost::asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> session(Socket socket) {
    std::string data;
    auto buf = boost::asio::dynamic_buffer(data);
    // The returned count includes the blank line, but `data` may already hold part of the body
    // beyond it. If the peer closes early this throws and nothing is recorded.
    std::size_t head_end = co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n", boost::asio::use_awaitable);
    RecordedRequest r;
    r.head = data.substr(0, head_end);
    std::size_t sp = r.head.find(' ');
    r.method = r.head.substr(0, sp);
    // For "GET /health HTTP/1.1" the spaces are at 3 and 11, so the target is the 11 - 3 - 1 = 7
    // characters from position 4.
    r.target = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
    std::size_t length = 0;
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searched in lower case because header names ignore case; 15 is the length of
    // "content-length:". Without the header the body is taken as empty.
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    // Reads only what is lacking: with a 100-byte head, 130 bytes read and a length of 50, 20 more
    // are needed.
    if (data.size() - head_end < length)
      co_await boost::asio::async_read(socket, buf, boost::asio::transfer_exactly(length - (data.size() - head_end)),
                                       boost::asio::use_awaitable);
    r.body = data.substr(head_end, length);
    // Stored before the handler runs, so a test sees requests still unanswered. The handler gets
    // the local copy, which stays valid when the vector grows.
    requests_.push_back(r);
    co_await handler_(socket, r);
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
inline unsigned short closed_port() {
  // The system picks a free port, and the acceptor releases it on return, so connecting there is
  // refused as long as nothing else binds it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace tavrel::testing
