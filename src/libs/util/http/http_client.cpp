// The one translation unit that holds Beast's client side.
#include "libs/util/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tavrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Operations started with this token return a tuple whose first element is the error code, instead
// of throwing, so each caller below tests that code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs `op` (an operation giving its error code as a value) with a time limit.
// Callers pass `what` as a named string: g++ 12 mishandles non-trivial
// temporaries inside co_await expressions.
template <class T>
asio::awaitable<T> bounded(asio::awaitable<T> op, std::chrono::milliseconds limit, const std::string& what) {
  // The operation and the timer race, and the first to succeed cancels the other. Since errors
  // arrive as values, a failed operation also counts as finished and ends the race at once; one
  // that threw would leave the wait running until the timer fired.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<T, std::tuple<boost::system::error_code>> result =
      co_await (std::move(op) || timer.async_wait(kTuple));
  if (result.index() == 1)
    throw TimeoutError(std::string(what) + " timed out after " + std::to_string(limit.count()) + " ms");
  co_return std::get<0>(std::move(result));
}

// A plain or TLS connection behind one stream type, so that the request code
// below exists once.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  // Exactly one of the two streams is created, and every later choice between them tests tls_.
  AnyStream(asio::any_io_executor ex, asio::ssl::context* tls) {
    if (tls)
      tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *tls);
    else
      plain_ = std::make_unique<beast::tcp_stream>(ex);
  }

  executor_type get_executor() { return tcp().get_executor(); }
  // Gives the TCP layer under either kind of stream; connecting and closing work on it directly.
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  beast::ssl_stream<beast::tcp_stream>* tls() { return tls_.get(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // async_initiate turns the caller's token into a concrete handler, which the lambda passes to
    // the stream in use. Together with async_write_some and get_executor this lets Beast's read
    // and write algorithms treat AnyStream as an ordinary stream. The buffers travel as an
    // argument because the operation may start after this function has returned.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  void close() {
    // Errors are dropped because the peer may have closed already. This runs from a destructor,
    // which cannot await a TLS closing exchange, so only the TCP layer is shut.
    boost::system::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

std::string connect_failure(const Url& url, std::string_view reason) {
  return "Cannot connect to host " + url.host + ":" + url.port + " ssl:" + (url.tls ? "default" : "False") +
         " [" + std::string(reason) + "]";
}

}  // namespace

Url Url::parse(std::string_view url) {
  Url out;
  std::string_view rest;
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && iequals(url.substr(0, p.size()), p);
  };
  if (starts("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (starts("http://")) {
    rest = url.substr(7);
  } else {
    throw HttpError("Unsupported URL (not http or https): " + std::string(url));
  }
  // The authority ends at the first of these characters, so a query may follow the host without a
  // slash. If none is found, the whole rest is the authority.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information before the last "@" is discarded and plays no part in the request.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // A bracketed host is an IPv6 literal whose colons do not mark a port. The brackets are removed
  // for the resolver, and open() restores them in the Host header.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw HttpError("Malformed URL: " + std::string(url));
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw HttpError("Malformed URL: " + std::string(url));
      port = authority.substr(close + 2);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) throw HttpError("URL without a host: " + std::string(url));
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })))
    throw HttpError("Malformed port in URL: " + std::string(url));
  // An empty port, as in "host:", also falls back to the default of the scheme.
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  // The fragment is never sent to a server. The next step makes the target start with a slash, so
  // "?q=1#x" ends up as "/?q=1".
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  // When a name occurs more than once, the first value is returned.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// One response in progress, carried from the header to the end of the body. The chunk callback
// captures this, so the object must stay at one address; it lives behind a unique_ptr and only the
// pointer moves.
struct ResponseStream::Impl {
  Impl(asio::any_io_executor ex, asio::ssl::context* tls, std::chrono::milliseconds timeout, std::size_t limit)
      : stream(std::move(ex), tls), timeout(timeout), max_body(limit) {
    parser.body_limit(boost::none);  // our own limit below also covers chunked bodies
    buffer.reserve(64 * 1024);  // Beast reads at most the free capacity: 512 bytes a read without this
    on_chunk_header = [](std::uint64_t, beast::string_view, boost::system::error_code&) {};
    on_chunk_body = [this](std::uint64_t remain, beast::string_view body, boost::system::error_code& ec) {
      // Counting comes before queuing, so the piece that crosses the limit is never stored. The
      // error set here ends the read, and next_piece turns it into an HttpError.
      received += body.size();
      if (received > max_body) {
        ec = bhttp::error::body_limit;
        return std::size_t{0};
      }
      // remain includes the bytes in body, so equality marks the end of a chunk. A chunk of 10
      // bytes arriving as 6 and 4 gives false (10 against 6), then true (4 against 4).
      pending.push_back(BodyPiece{std::string(body), remain == body.size()});
      return body.size();
    };
    parser.on_chunk_header(on_chunk_header);
    parser.on_chunk_body(on_chunk_body);
  }

  AnyStream stream;
  std::chrono::milliseconds timeout;
  std::size_t max_body;
  // Body bytes so far. Chunked data is counted in on_chunk_body and other data in next_piece, so
  // no byte is counted twice.
  std::size_t received = 0;
  // Reading the header may also pull in the first body bytes, so header and body reads must share
  // this buffer.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast keeps references to these: they live as long as the parser.
  std::function<void(std::uint64_t, beast::string_view, boost::system::error_code&)> on_chunk_header;
  std::function<std::size_t(std::uint64_t, beast::string_view, boost::system::error_code&)> on_chunk_body;
  std::deque<BodyPiece> pending;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() {
  // Closing here also covers a caller that drops the response before reading it to the end.
  if (impl_) impl_->stream.close();
}
int ResponseStream::status() const { return impl_->status; }
const std::string& ResponseStream::reason() const { return impl_->reason; }
const std::vector<Header>& ResponseStream::headers() const { return impl_->headers; }

asio::awaitable<std::optional<BodyPiece>> ResponseStream::next_piece() {
  Impl& s = *impl_;
  while (true) {
    // Queued pieces go out before the test for the end, because the read that completes the
    // message may also have queued data. An empty optional means the body is complete.
    if (!s.pending.empty()) {
      BodyPiece piece = std::move(s.pending.front());
      s.pending.pop_front();
      co_return piece;
    }
    if (s.parser.is_done()) co_return std::nullopt;
    char chunk[16 * 1024];
    // The parser advances data and shrinks size as it fills the array, so both are set again
    // before each read.
    s.parser.get().body().data = chunk;
    s.parser.get().body().size = sizeof chunk;
    s.parser.get().body().more = true;
    static const std::string kReading = "Reading the response body";
    // The limit applies to each read, not to the whole body: a long download may go on as long as
    // no single read exceeds it.
    auto [ec, n] = co_await bounded(bhttp::async_read_some(s.stream, s.buffer, s.parser, kTuple), s.timeout, kReading);
    (void)n;
    // need_buffer only says that the array is full, so it is not a failure and the bytes are
    // delivered below.
    if (ec && ec != bhttp::error::need_buffer) {
      if (ec == bhttp::error::body_limit)
        throw HttpError("Response body exceeds " + std::to_string(s.max_body) + " bytes");
      throw HttpError("Reading the response body failed: " + ec.message());
    }
    // size now holds the unused space: 15384 left of 16384 means 1000 bytes arrived. For a chunked
    // body this is 0, and the loop goes round to take the piece from pending.
    std::size_t got = sizeof chunk - s.parser.get().body().size;
    if (got > 0) {
      s.received += got;
      if (s.received > s.max_body) throw HttpError("Response body exceeds " + std::to_string(s.max_body) + " bytes");
      co_return BodyPiece{std::string(chunk, got), false};
    }
  }
}

asio::awaitable<std::string> ResponseStream::read_all() {
  // Chunk boundaries are lost here. The body limit in next_piece also bounds this string.
  std::string out;
  while (auto piece = co_await next_piece()) out += piece->data;
  co_return out;
}

// Shared between the client and its running requests, each of which holds its own reference.
struct HttpClient::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  std::unique_ptr<asio::ssl::context> tls;  // made on first HTTPS request

  asio::ssl::context& tls_context() {
    if (!tls) {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      // A configured CA file is used instead of the system's trust store, not in addition to it.
      if (options.ca_file.empty())
        ctx->set_default_verify_paths(ec);
      else
        ctx->load_verify_file(options.ca_file, ec);
      if (ec) throw HttpError("Cannot load the TLS trust store: " + ec.message());
      // This checks the certificate chain only; open() adds the host name check for each
      // connection.
      ctx->set_verify_mode(asio::ssl::verify_peer);
      // Stored only once fully set up, so after a failed load the next HTTPS request tries again.
      tls = std::move(ctx);
    }
    return *tls;
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::move(executor), std::move(options), nullptr})) {}
HttpClient::~HttpClient() = default;

asio::awaitable<std::unique_ptr<ResponseStream>> HttpClient::open(Request request) {
  auto keep = impl_;  // the client may go away while a request is on its way
  const Url url = Url::parse(request.url);
  auto s = std::make_unique<ResponseStream::Impl>(keep->executor, url.tls ? &keep->tls_context() : nullptr,
                                                  request.timeout, keep->options.max_body_size);

  // These labels serve timeouts. A failure reported by error code builds its message from the
  // actual reason instead.
  const std::string resolving = connect_failure(url, "name resolution");
  const std::string connecting = connect_failure(url, "connect");
  const std::string handshaking = connect_failure(url, "TLS handshake");
  const std::string sending = "Sending the request to " + url.host;
  const std::string waiting = "Waiting for the response from " + url.host;

  tcp::resolver resolver(keep->executor);
  // Every step gets the full timeout afresh. An HTTPS request has five before the header is in
  // (resolve, connect, handshake, send, wait), so a limit of 10 s can add up to 50 s.
  auto [rec, endpoints] = co_await bounded(resolver.async_resolve(url.host, url.port, kTuple), request.timeout,
                                           resolving);
  if (rec) throw ConnectError(connect_failure(url, rec.message()));
  // The resolved endpoints are tried in turn until one accepts, all within a single limit.
  auto [cec, endpoint] = co_await bounded(s->stream.tcp().async_connect(endpoints, kTuple), request.timeout,
                                          connecting);
  (void)endpoint;
  if (cec) throw ConnectError(connect_failure(url, cec.message()));

  if (auto* tls = s->stream.tls()) {
    // Must precede the handshake, since the server name goes out in its first message and lets the
    // server choose its certificate.
    if (!SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()))
      throw ConnectError(connect_failure(url, "cannot set the TLS server name"));
    // Without this, a valid certificate issued for a different host would pass.
    tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [hec] = co_await bounded(tls->async_handshake(asio::ssl::stream_base::client, kTuple), request.timeout,
                                  handshaking);
    if (hec) throw ConnectError(connect_failure(url, hec.message()));
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  // The Host header names the port only when it differs from the default of the scheme, as in
  // "host:8080".
  bool is_default_port = url.port == (url.tls ? "443" : "80");
  std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  req.set(bhttp::field::host, is_default_port ? host_header : host_header + ":" + url.port);
  req.set(bhttp::field::user_agent, keep->options.user_agent);
  // Each request uses its own connection, and a body sent without a length ends when the server
  // closes it.
  req.set(bhttp::field::connection, "close");
  // set replaces a field of the same name, so the caller can override the defaults above, and of
  // two request headers with one name only the last is sent. Line breaks are refused because they
  // would split one header into several lines.
  for (const auto& h : request.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      throw HttpError("Invalid request header: " + h.name);
    req.set(h.name, h.value);
  }
  req.body() = std::move(request.body);
  // This adds Content-Length. A POST with an empty body still needs "Content-Length: 0", while a
  // GET without a body sends no length. It follows the header loop, so the computed length
  // replaces one given by the caller.
  if (!req.body().empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    req.prepare_payload();
  auto [wec, written] = co_await bounded(bhttp::async_write(s->stream, req, kTuple), request.timeout, sending);
  (void)written;
  if (wec) throw HttpError(sending + " failed: " + wec.message());

  if (request.method == "HEAD") s->parser.skip(true);  // a HEAD reply announces a body it does not send
  // Stops after the header; the body stays unread until next_piece asks for it.
  auto [rhec, header_bytes] = co_await bounded(bhttp::async_read_header(s->stream, s->buffer, s->parser, kTuple),
                                               request.timeout, waiting);
  (void)header_bytes;
  if (rhec) throw HttpError("Reading the response from " + url.host + " failed: " + rhec.message());
  const auto& res = s->parser.get();
  // An error status such as 404 or a redirect is returned like any other; only transport and
  // parsing failures throw.
  s->status = static_cast<int>(res.result_int());
  s->reason = std::string(res.reason());
  // A field the server repeats gives one entry for each occurrence.
  for (const auto& field : res) s->headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  co_return std::make_unique<ResponseStream>(std::move(s));
}

asio::awaitable<Response> HttpClient::request(Request request) {
  auto stream = co_await open(std::move(request));
  Response out;
  out.body = co_await stream->read_all();
  // These are copied because the stream, and its connection with it, ends with this coroutine.
  out.status = stream->status();
  out.reason = stream->reason();
  out.headers = stream->headers();
  co_return out;
}

}  // namespace tavrel::http
