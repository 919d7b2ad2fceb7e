// The network side against real sockets on 127.0.0.1, with Beast as client.
#include "server/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/util/text/error_format.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
// With this token an operation returns its error code as the first tuple element instead of
// throwing, so tests can check for the failures they expect.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Passed to co_spawn as the completion handler, so an exception that escapes a client coroutine
// becomes a test failure; asio::detached would discard it.
void fail_on_exception(std::exception_ptr e) {
  if (e) ADD_FAILURE() << format_exception(e);
}

asio::awaitable<beast::tcp_stream> connect(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  co_return stream;
}

// The target carries the query string too. A refused upgrade makes the handshake throw, so tests
// that expect a refusal send the request through raw_status and compare the status instead.
asio::awaitable<websocket::stream<beast::tcp_stream>> open_websocket(std::uint16_t port,
                                                                      std::string target) {
  websocket::stream<beast::tcp_stream> ws(co_await connect(port));
  co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return ws;
}

// Sends raw bytes and reads the answer's status (0 when the server closed
// without answering).
asio::awaitable<unsigned> raw_status(std::uint16_t port, std::string bytes) {
  auto stream = co_await connect(port);
  // The result of the write is ignored on purpose: a server that refuses a request early may close
  // before it has taken all the bytes, and the read below decides the outcome.
  co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [ec, n] = co_await http::async_read(stream, buffer, res, use_tuple);
  co_return ec ? 0u : res.result_int();
}

// Runs the server and its Beast clients on the one io_context ioc_. The mounted handlers leave
// traces in the vectors and the counter below, which tests poll with wait_until, because a handler
// may finish some time after the client has seen its last frame.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().set_stderr_enabled(false);
    // The limits are small so that each can be crossed with a few kilobytes or within about a
    // second. The sizes and times used in the tests are chosen against these numbers, so a change
    // here must be checked against them.
    HttpServerLimits limits;
    limits.request_timeout = std::chrono::milliseconds(300);
    limits.header_limit = 1024;
    limits.body_limit = 1024;
    limits.websocket_message_limit = 1024;
    // Lies well below the message limit, so a message of 1000 bytes is accepted and yet needs more
    // buffer than the connection may keep afterwards.
    limits.websocket_kept_read_buffer = 256;
    limits.max_websockets = 3;
    limits.shutdown_grace = std::chrono::milliseconds(1000);
    // The list after the handler names query parameters the upgrade has to carry: a request for
    // /echo without name is expected to get 400 and never reach echo().
    app_.mount_websocket("/echo", {[this](auto ws) { return echo(std::move(ws)); }, {"name"}});
    app_.mount_websocket("/hold", {[this](auto ws) { return hold(std::move(ws)); }, {}});
    // The capacity is read while the handler still has the message, right after receive() returned
    // it, so it shows what the connection kept after handing the message over.
    app_.mount_websocket("/measure", {[this](auto ws) -> asio::awaitable<void> {
                                        while (auto message = co_await ws->receive()) {
                                          capacities_.push_back(ws->read_buffer_capacity());
                                        }
                                      },
                                      {}});
    app_.mount_websocket("/parts", {[this](auto ws) { return parts(std::move(ws)); }, {}});
    app_.mount_websocket("/fail", {[](auto) -> asio::awaitable<void> {
                                     throw std::runtime_error("handler broke");
                                     // Never reached, but it makes the lambda a coroutine. Without
                                     // it the exception would leave the plain call to the handler,
                                     // not the awaited task.
                                     co_return;
                                   },
                                   {}});
    server_ = std::make_unique<HttpServer>(ioc_, app_, limits);
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; the real
    // number is read back on the next line.
    server_->listen(0);
    port_ = server_->port();
  }
  void TearDown() override { logger().set_stderr_enabled(true); }

  // Answers each message with three messages sent by three tasks at once,
  // then the query parameter, in order.
  asio::awaitable<void> echo(std::shared_ptr<WebSocketConnection> ws) {
    // receive() yields an empty optional once no more messages will come, which ends the loop and
    // lets the handler record how the connection ended.
    while (auto message = co_await ws->receive()) {
      auto ex = co_await asio::this_coro::executor;
      // For the message x and the name "a b", the client must read x#0, x#1, x#2 and then x#a b:
      // the sends of the spawned tasks come out in the order they were started, ahead of this
      // handler's own.
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(ex, ws->send(*message + "#" + std::to_string(i)), asio::detached);
      }
      // The unchecked dereference relies on the route's parameter list, which keeps upgrades
      // without a name away from this handler.
      co_await ws->send(*message + "#" + *ws->query_param("name"));
    }
    ended_.push_back("echo: peer closed=" + std::string(ws->client_disconnected() ? "yes" : "no"));
  }

  // A message in many parts, long and short, larger than a socket's buffer
  // and than a system call's spans; one queued behind it the same way, and
  // one sent by a task, which must leave in that order. Once the peer has
  // gone, a queued message fails, and says so only after the call.
  static MessageParts many_parts() {
    MessageParts message;
    // Every third part has 7 bytes and the others 50000 + i: 20 short and 40 long ones, 2,001,340
    // bytes together. Neighbours use different letters (part 0 is 7 times a, part 1 is 50001 times
    // b), so a swapped or cut part changes the text. The result is the same on each call, which
    // lets the test build it again for comparison.
    for (int i = 0; i < 60; ++i)
      message.parts.push_back(
          std::make_shared<const std::string>(static_cast<std::size_t>(i % 3 == 0 ? 7 : 50000 + i), 'a' + i % 26));
    return message;
  }
  asio::awaitable<void> parts(std::shared_ptr<WebSocketConnection> ws) {
    co_await ws->receive();
    // True just while start_send is being called. A callback that ran before start_send returned
    // would record "inside the call" and break the list the test expects.
    bool inside = true;
    // The callbacks hold a reference to inside, a local of this coroutine, so the coroutine must
    // not end before the last of them has run.
    auto record = [this, &inside](std::string what) {
      return [this, &inside, what](boost::system::error_code ec) {
        sent_.push_back(what + (inside ? " inside the call" : "") + (ec ? ": failed" : ": sent"));
      };
    };
    ws->start_send(many_parts(), record("parts"));
    ws->start_send(MessageParts("after"), record("after"));
    inside = false;
    co_await ws->send("by a task");
    // Runs until the peer has closed, so that the next message is queued on a connection that can
    // no longer deliver it.
    while (co_await ws->receive()) {
    }
    inside = true;
    ws->start_send(MessageParts("too late"), record("too late"));
    inside = false;
    // Waits for all three callbacks, which also keeps inside alive for the last one.
    co_await testing::wait_until([&] { return sent_.size() == 3; });
  }

  asio::awaitable<void> hold(std::shared_ptr<WebSocketConnection> ws) {
    // Counts handlers started and is never lowered, so after three connections, one close and one
    // new connection it stands at 4.
    ++holding_;
    for (;;) {
      auto message = co_await ws->receive();
      if (!message) break;
    }
    ended_.push_back("hold");
  }

  asio::io_context ioc_;
  Application app_;
  // Declared after ioc_ and app_, from which it is built, so it is destroyed before them.
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  int holding_ = 0;
  std::vector<std::string> ended_;
  std::vector<std::size_t> capacities_;
  std::vector<std::string> sent_;
  testing::LogCapture log_;
};

TEST_F(HttpServerTest, KeptAliveConnectionServesSeveralRequests) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto stream = co_await connect(port_);
    // One buffer serves all three reads, since a read may take in bytes beyond the end of its
    // response and the next read needs them.
    beast::flat_buffer buffer;
    for (const char* target : {"/health", "/missing", "/health"}) {
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::origin, "http://localhost:5173");
      co_await http::async_write(stream, req, asio::use_awaitable);
      http::response<http::string_body> res;
      co_await http::async_read(stream, buffer, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), std::string(target) == "/health" ? 200u : 404u);
      EXPECT_EQ(res[http::field::access_control_allow_origin], "http://localhost:5173");
      EXPECT_TRUE(res.keep_alive());
    }
  });
  EXPECT_EQ(log_.count(LogLevel::Debug, "Health check"), 2u);
}

TEST_F(HttpServerTest, RefusedRequestsGetA4xxAndTheServerGoesOn) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    struct Case {
      std::string bytes;
      unsigned status;
    };
    // The 4000-byte header and the 5000-byte body exceed their limits of 1024, zz is no
    // hexadecimal chunk size, /gui/ws is not mounted here, and /echo lacks its name parameter. The
    // valid request at the end shows that the refusals before it did the server no harm.
    const Case cases[] = {
        {"NOT HTTP AT ALL\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
        {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
        {"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"GET /gui/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 404},
        {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
      {
        auto got = co_await raw_status(port_, c.bytes);
        EXPECT_EQ(got, c.status) << c.bytes.substr(0, 40);
      }
    }
  });
}

TEST_F(HttpServerTest, ASilentClientIsDroppedAfterTheRequestTimeout) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto silent = co_await connect(port_);
    auto slow = co_await connect(port_);
    // Sends a request line without the empty line that ends the headers, so the request stays
    // incomplete although some bytes did arrive.
    co_await asio::async_write(slow, asio::buffer(std::string("GET /health HTTP/1.1\r\n")), use_tuple);
    // Meanwhile others are served.
    {
      auto got = co_await raw_status(port_, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(got, 200u);
    }
    char byte;
    // Both must read a plain end of stream: the server closes without sending a status, and the
    // bytes of the slow client don't save it from the time-out.
    for (auto* stream : {&silent, &slow}) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(&byte, 1), use_tuple);
      EXPECT_EQ(ec, asio::error::eof);
    }
  });
}

TEST_F(HttpServerTest, WebSocketMessagesLeaveInOrderAndQueryParametersAreDecoded) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto ws = co_await open_websocket(port_, "/echo?name=a%20b");
    std::vector<std::string> got;
    for (const char* m : {"x", "y"}) {
      co_await ws.async_write(asio::buffer(std::string(m)), asio::use_awaitable);
      for (int i = 0; i < 4; ++i) {
        // A new buffer for each message, because async_read appends to what the buffer already
        // holds.
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        got.push_back(beast::buffers_to_string(buffer.data()));
      }
    }
    EXPECT_THAT(got, ElementsAre("x#0", "x#1", "x#2", "x#a b", "y#0", "y#1", "y#2", "y#a b"));
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    // The handler records its end after it has noticed the close, which may be later than the
    // client's own async_close returning.
    co_await testing::wait_until([&] { return !ended_.empty(); });
    EXPECT_THAT(ended_, ElementsAre("echo: peer closed=yes"));
  });
}

TEST_F(HttpServerTest, AMessageInManyPartsArrivesWholeAndInOrder) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto ws = co_await open_websocket(port_, "/parts");
    co_await ws.async_write(asio::buffer(std::string("go")), asio::use_awaitable);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      got.push_back(beast::buffers_to_string(buffer.data()));
    }
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of two
    // megabytes.
    EXPECT_TRUE(got[0] == many_parts().str()) << "the long message arrived changed, " << got[0].size() << " bytes";
    EXPECT_EQ(got[1], "after");
    EXPECT_EQ(got[2], "by a task");
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_await testing::wait_until([&] { return sent_.size() == 3; });
  });
  EXPECT_THAT(sent_, ElementsAre("parts: sent", "after: sent", "too late: failed"));
}

// A sender's callback may own the connection it sends on (a panel's sink
// does). If the event loop ends while that message is still being written,
// the connection must still be freed rather than keep itself alive.
TEST(WebSocketLifetimeTest, AConnectionOwnedByItsSendersCallbackIsFreedWithTheEventLoop) {
  // Watches the connection without owning it, and lives outside the block so that it can be asked
  // after the event loop is destroyed.
  std::weak_ptr<WebSocketConnection> connection;
  {
    asio::io_context ioc;
    Application app;
    app.mount_websocket("/own", {[&](std::shared_ptr<WebSocketConnection> ws) -> asio::awaitable<void> {
                                   connection = ws;
                                   // Far more than the sockets' buffers hold: it is still being written.
                                   ws->start_send(MessageParts(std::string(16 << 20, 'x')), [ws](auto) {});
                                   while (co_await ws->receive()) {
                                   }
                                 },
                                 {}});
    HttpServer server(ioc, app, HttpServerLimits{});
    server.listen(0);
    // A peer that never reads, open until the event loop is gone.
    std::optional<websocket::stream<beast::tcp_stream>> peer;
    testing::run_async(ioc, [&]() -> asio::awaitable<void> {
      peer.emplace(co_await open_websocket(server.port(), "/own"));
      // An empty weak_ptr counts as expired too, so without this wait the last check would pass
      // even if the handler had never run.
      co_await testing::wait_until([&] { return !connection.expired(); });
    });
  }
  EXPECT_TRUE(connection.expired());
}

TEST_F(HttpServerTest, AFailingHandlerOrAnOversizedMessageEndsOnlyItsConnection) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto failing = co_await open_websocket(port_, "/fail");
    beast::flat_buffer buffer;
    auto [ec, n] = co_await failing.async_read(buffer, use_tuple);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(failing.reason().code, websocket::close_code::internal_error);

    auto big = co_await open_websocket(port_, "/echo?name=n");
    // The outcome of the write is not checked, since the server may close as soon as it sees that
    // 5000 bytes exceed the limit of 1024. The close code read afterwards is what counts.
    co_await big.async_write(asio::buffer(std::string(5000, 'z')), use_tuple);
    auto [ec2, n2] = co_await big.async_read(buffer, use_tuple);
    EXPECT_TRUE(ec2);
    EXPECT_EQ(big.reason().code, websocket::close_code::too_big);

    {
      auto got = co_await raw_status(port_, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(got, 200u);
    }
  });
  // Error level is for the server's own failures; a peer's broken protocol
  // is only traced.
  EXPECT_THAT(log_.messages(LogLevel::Error), ElementsAre(HasSubstr("handler broke")));
  EXPECT_THAT(log_.messages(LogLevel::Debug), Contains(HasSubstr("exceeded the locally configured limit")));
}

TEST_F(HttpServerTest, AConnectionReturnsTheBufferOfALargeMessageOnceItIsHandled) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    auto ws = co_await open_websocket(port_, "/measure");
    // 1000 and 900 lie between the kept 256 bytes and the limit of 1024; the small message between
    // them checks that the buffer can grow again after it was given back.
    for (std::size_t size : {1000u, 10u, 900u}) {
      co_await ws.async_write(asio::buffer(std::string(size, 'm')), asio::use_awaitable);
    }
    co_await testing::wait_until([&] { return capacities_.size() == 3; });
    for (std::size_t capacity : capacities_) EXPECT_LE(capacity, 256u);
  });
}

TEST_F(HttpServerTest, UpgradesBeyondTheCapAreRefusedWith503AndHealthStillAnswers) {
  testing::run_async(ioc_, [&]() -> asio::awaitable<void> {
    // Holds the streams open: destroying one would close its socket and free a place under the
    // cap.
    std::vector<websocket::stream<beast::tcp_stream>> open;
    for (int i = 0; i < 3; ++i) open.push_back(co_await open_websocket(port_, "/hold"));
    co_await testing::wait_until([&] { return holding_ == 3; });
    const std::string upgrade =
        "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
      auto got = co_await raw_status(port_, upgrade);
      EXPECT_EQ(got, 503u);
    }
    {
      auto got = co_await raw_status(port_, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(got, 200u);
    }
    co_await open.back().async_close(websocket::close_code::normal, asio::use_awaitable);
    open.pop_back();
    // The place is free once the server side has ended, so the next upgrade waits for the handler
    // and not just for the client's close.
    co_await testing::wait_until([&] { return ended_.size() == 1; });
    open.push_back(co_await open_websocket(port_, "/hold"));
    co_await testing::wait_until([&] { return holding_ == 4; });
  });
  // One warning when the refusals begin and one when they end, with the five refused in between
  // counted, not logged one by one.
  EXPECT_THAT(log_.messages(LogLevel::Warning),
              ElementsAre("Refusing WebSocket connections: 3 are open",
                          "Accepting WebSocket connections again, 5 refused meanwhile"));
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Below 128 there would be too little room between the soft limit of 64 set here and the hard
  // limit.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "no usable hard limit";
  rlimit lowered = before;
  // Only the soft limit is lowered: a process without privileges can raise that again up to the
  // hard limit, but could not undo a lowered hard limit.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // EXPECT and not ASSERT, so that a failure still reaches the last line, which restores the
  // limits for the tests that follow in this process.
  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(HttpServerTest, ShutdownClosesWebSocketsWithGoingAwayAndStopsTheLoop) {
  std::optional<websocket::close_code> close_seen;
  bool idle_http_closed = false;
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
    auto idle = co_await connect(port_);
    auto ws = co_await open_websocket(port_, "/hold");
    co_await testing::wait_until([&] { return holding_ == 1; });
    server_->shutdown();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) close_seen = static_cast<websocket::close_code>(ws.reason().code);
    char byte;
    auto [ec2, n2] = co_await idle.async_read_some(asio::buffer(&byte, 1), use_tuple);
    idle_http_closed = ec2 == asio::error::eof;
  }, fail_on_exception);
  const auto start = std::chrono::steady_clock::now();
  // run_for returns early when the loop is stopped or runs out of work; the ten seconds are a
  // ceiling for a hanging shutdown, which stopped() below would then reveal.
  ioc_.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ioc_.stopped());
  // 900 ms is less than the grace period of 1000 ms, so a shutdown that sat out the period
  // although its peers answered would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
      << "the shutdown waited for the grace period";
  EXPECT_EQ(close_seen, websocket::close_code::going_away);
  EXPECT_TRUE(idle_http_closed);
  EXPECT_THAT(ended_, ElementsAre("hold"));
}

TEST_F(HttpServerTest, ShutdownClosesConnectionsThatIgnoreItAfterTheGracePeriod) {
  int client_fd = -1;
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
    // A raw TCP client that completes the upgrade and then never answers.
    auto stream = co_await connect(port_);
    // The descriptor is kept so that the socket can be read directly after the loop has stopped,
    // when no asynchronous read would complete any more.
    client_fd = stream.socket().native_handle();
    const std::string upgrade =
        "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(upgrade), asio::use_awaitable);
    co_await testing::wait_until([&] { return holding_ == 1; });
    server_->shutdown();
    // Keeps the stream open and the loop supplied with work for an hour, so the loop can end in
    // time only if the server stops it.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(use_tuple);
  }, fail_on_exception);
  const auto start = std::chrono::steady_clock::now();
  ioc_.run_for(std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ioc_.stopped());
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_THAT(ended_, ElementsAre("hold"));
  // The server's side is gone: after the handshake answer and the close
  // frame the client reads the end of the stream.
  ASSERT_NE(client_fd, -1);
  char sink[4096];
  ssize_t n = 0;
  // MSG_DONTWAIT makes recv return -1 if the server's side were still open, and 0 at the end of
  // the stream, so n tells the two apart without blocking.
  while ((n = ::recv(client_fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0) << "recv: " << std::strerror(errno);
}

TEST(HttpServerBindTest, APortInUseIsReportedAndOnlyLoopbackIsBound) {
  asio::io_context ioc;
  Application app;
  HttpServer first(ioc, app);
  first.listen(0);
  HttpServer second(ioc, app);
  try {
    // The bind happens inside listen(), so the error is thrown here although neither event loop
    // work nor a client is involved.
    second.listen(first.port());
    ADD_FAILURE() << "the second bind succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::address_in_use);
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(first.port())));
  }
}

}  // namespace
}  // namespace tavrel::server
