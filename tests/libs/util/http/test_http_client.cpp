#include "libs/util/http/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "support/http_standin.h"
#include "support/run_async.h"

namespace tavrel::http {
namespace {

namespace asio = boost::asio;
using testing::RecordedRequest;
using testing::StandInServer;
using namespace std::chrono_literals;

using Script = std::function<asio::awaitable<void>(StandInServer::Socket&)>;

// Requests are built as named values: g++ 12 miscompiles a temporary
// aggregate passed by value inside a co_await expression.

// Runs `body` against a stand-in that answers every request with `script`.
template <class Body>
void with_server(Script script, Body body) {
  // Server and client both take their executor from this context, so it is declared first and
  // destroyed last.
  asio::io_context io;
  StandInServer server(io.get_executor(), [script](StandInServer::Socket& s, const RecordedRequest&) {
    return script(s);
  });
  tavrel::testing::run_async(io, [&]() -> asio::awaitable<void> {
    // The client lives in the coroutine's frame and so stays alive until the awaited body has
    // finished.
    HttpClient client(io.get_executor());
    co_await body(client, server);
  });
}

Script answer(std::string text) {
  // The lambda keeps its own copy of the text because it runs after answer has returned, once for
  // each request.
  return [text](StandInServer::Socket& s) { return StandInServer::send(s, text); };
}

TEST(HttpClient, SendsTheRequestAndReadsTheWholeResponse) {
  with_server(answer("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Reply: yes\r\n\r\nhello"),
              [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
                Request req{.method = "POST", .url = server.url("/p?q=1"), .headers = {{"unique_id", "abc"}},
                            .body = "{\"a\": 1}"};
                Response res = co_await client.request(req);
                EXPECT_EQ(res.status, 201);
                EXPECT_EQ(res.reason, "Created");
                // The reply spells the name X-Reply, so this also shows that header lookup ignores
                // case.
                EXPECT_EQ(res.header("x-reply"), "yes");
                EXPECT_EQ(res.body, "hello");
                const RecordedRequest& got = server.requests().at(0);
                EXPECT_EQ(got.method, "POST");
                EXPECT_EQ(got.target, "/p?q=1");
                // The line break is part of the search text, so the value must end right after
                // "abc".
                EXPECT_NE(got.head.find("unique_id: abc\r\n"), std::string::npos);
                EXPECT_EQ(got.body, "{\"a\": 1}");
              });
}

TEST(HttpClient, StreamsPiecesWithChunkBoundaries) {
  // One chunk arrives in two parts, then a second chunk whole.
  Script script = [](StandInServer::Socket& s) -> asio::awaitable<void> {
    // The chunk header promises five bytes but only "hel" follows, which leaves the chunk open.
    co_await StandInServer::send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
    // The pause gives the client time to read "hel" by itself. Without it both parts could arrive
    // in one read and come out as a single piece, "hello".
    co_await StandInServer::pause(150ms);
    co_await StandInServer::send(s, "lo\r\n");
    co_await StandInServer::pause(150ms);
    // The chunk of size 0 ends the body, after which next_piece gives nothing and the reading loop
    // stops.
    co_await StandInServer::send(s, "2\r\nab\r\n0\r\n\r\n");
  };
  with_server(script, [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
    Request req{.url = server.url("/stream")};
    auto stream = co_await client.open(req);
    EXPECT_EQ(stream->status(), 200);
    std::vector<std::pair<std::string, bool>> pieces;
    while (auto p = co_await stream->next_piece()) pieces.emplace_back(p->data, p->ends_chunk);
    // The flag is false for "hel", since two bytes of its chunk are still to come, and true for
    // "lo" and "ab", which complete theirs.
    EXPECT_EQ(pieces, (std::vector<std::pair<std::string, bool>>{{"hel", false}, {"lo", true}, {"ab", true}}));
  });
}

TEST(HttpClient, ReadsABodyThatEndsWithTheConnection) {
  Script script = [](StandInServer::Socket& s) -> asio::awaitable<void> {
    // With neither a Content-Length nor chunked coding, only the close of the connection marks the
    // end of the body, so the client has to keep reading across the pause.
    co_await StandInServer::send(s, "HTTP/1.0 200 OK\r\n\r\nabc");
    co_await StandInServer::pause(100ms);
    co_await StandInServer::send(s, "def");
  };
  with_server(script, [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
    Request req{.url = server.url("/")};
    auto stream = co_await client.open(req);
    std::string body;
    // How the bytes are split into pieces is left open. The test checks the joined text, and that
    // no piece claims to end a chunk.
    while (auto p = co_await stream->next_piece()) {
      EXPECT_FALSE(p->ends_chunk);
      body += p->data;
    }
    EXPECT_EQ(body, "abcdef");
  });
}

TEST(HttpClient, HeadRepliesHaveNoBody) {
  with_server(answer("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"),
              [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
                // The reply announces 50 bytes and sends none, as HEAD allows. The timeout turns a
                // client that waits for them into a failure after two seconds.
                Request req{.method = "HEAD", .url = server.url("/"), .timeout = 2s};
                Response res = co_await client.request(req);
                EXPECT_EQ(res.status, 200);
                EXPECT_EQ(res.header("content-length"), "50");
                EXPECT_EQ(res.body, "");
              });
}

TEST(HttpClient, ReportsFailuresClearly) {
  // Nothing listens.
  tavrel::testing::run_async([]() -> asio::awaitable<void> {
    // No io_context is passed to run_async here, so the client takes the executor of the running
    // coroutine.
    auto executor = co_await asio::this_coro::executor;
    HttpClient client(executor);
    unsigned short port = tavrel::testing::closed_port();
    try {
      Request req{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
      co_await client.request(req);
      ADD_FAILURE() << "no error";
    } catch (const ConnectError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to host 127.0.0.1:" + std::to_string(port), 0), 0u)
          << e.what();
    }
  });
  // A server that never answers.
  with_server([](StandInServer::Socket&) { return StandInServer::pause(10s); },
              [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
                // The server stays silent for 10 s against a limit of 200 ms, so the timeout is
                // what has to end the request.
                Request req{.url = server.url("/"), .timeout = 200ms};
                EXPECT_THROW(co_await client.request(req), TimeoutError);
              });
  // Not HTTP.
  with_server(answer("garbage\r\n\r\n"), [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
    Request req{.url = server.url("/")};
    EXPECT_THROW(co_await client.request(req), HttpError);
  });
  // Header injection is refused before anything is sent.
  with_server(answer(""), [](HttpClient& client, StandInServer& server) -> asio::awaitable<void> {
    Request req{.url = server.url("/"), .headers = {{"X", "a\r\nEvil: 1"}}};
    EXPECT_THROW(co_await client.request(req), HttpError);
  });
}

TEST(HttpClient, BoundsTheBodySize) {
  asio::io_context io;
  StandInServer server(io.get_executor(), [](StandInServer::Socket& s, const RecordedRequest&) {
    return StandInServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  });
  tavrel::testing::run_async(io, [&]() -> asio::awaitable<void> {
    // The limit of 10 is well below the 100 bytes sent. The test sets up its own server because
    // with_server builds a client with default options.
    HttpClient client(io.get_executor(), ClientOptions{.max_body_size = 10});
    Request req{.url = server.url("/")};
    EXPECT_THROW(co_await client.request(req), HttpError);
  });
}

// An HTTPS stand-in with a certificate for "localhost" from a test CA.
class TlsStandIn {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. The coroutine started here
  // uses this object's members, so the object must stay alive and in place while the context runs.
  explicit TlsStandIn(asio::any_io_executor ex)
      : ctx_(asio::ssl::context::tls_server), acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(TAVREL_TEST_DATA_DIR "/tls/server.pem");
    ctx_.use_private_key_file(TAVREL_TEST_DATA_DIR "/tls/server.key", asio::ssl::context::pem);
    asio::co_spawn(ex, serve(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    while (true) {
      // as_tuple returns the error as a value instead of throwing, so a closed acceptor simply
      // ends the loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow or failed handshake does not hold up the
      // next accept.
      asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), ctx_);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;  // the client refused us
    std::string data;
    // Reading stops at the blank line after the headers. A request body would not be awaited,
    // which is enough for the requests made here.
    co_await asio::async_read_until(tls, asio::dynamic_buffer(data), "\r\n\r\n", asio::use_awaitable);
    // asio::buffer only refers to the string, so it has to be a local that lives until the write
    // has completed.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
    co_await asio::async_write(tls, asio::buffer(reply), asio::use_awaitable);
  }

  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST(HttpClient, VerifiesTheServersCertificateAndName) {
  asio::io_context io;
  TlsStandIn server(io.get_executor());
  const std::string port = std::to_string(server.port());
  tavrel::testing::run_async(io, [&]() -> asio::awaitable<void> {
    ClientOptions trusting;
    trusting.ca_file = TAVREL_TEST_DATA_DIR "/tls/ca.pem";
    HttpClient client(io.get_executor(), trusting);
    // This one request goes to both clients, so the trust store is all that differs between
    // success and the last failure. The wrong-name request keeps the trusting client, so there the
    // host name is the cause.
    Request good{.url = "https://localhost:" + port + "/"};
    Response res = co_await client.request(good);
    EXPECT_EQ(res.body, "secure");
    // The certificate names "localhost", not this address.
    Request wrong_name{.url = "https://127.0.0.1:" + port + "/"};
    EXPECT_THROW(co_await client.request(wrong_name), ConnectError);
    // The system's trust store does not know the test CA.
    HttpClient system_store(io.get_executor());
    EXPECT_THROW(co_await system_store.request(good), ConnectError);
  });
}

TEST(Url, Parses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"http://example.com", false, "example.com", "80", "/"},
      {"HTTPS://example.com/a/b?c=d#frag", true, "example.com", "443", "/a/b?c=d"},
      {"http://127.0.0.1:8000/v1/completions", false, "127.0.0.1", "8000", "/v1/completions"},
      {"https://[::1]:8443/x", true, "::1", "8443", "/x"},
      {"http://host?q", false, "host", "80", "/?q"},
  };
  for (const auto& c : cases) {
    Url u = Url::parse(c.url);
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
  // In order: an unsupported scheme, no scheme, no host, a port that is not a number, and an
  // unclosed bracket.
  for (const char* bad : {"ftp://x/", "example.com", "http://", "http://h:port/", "http://[::1/"})
    EXPECT_THROW(Url::parse(bad), HttpError) << bad;
}

}  // namespace
}  // namespace tavrel::http
