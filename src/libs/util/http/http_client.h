#pragma once
// The server's HTTP client: HTTP and HTTPS (system trust store or a CA file,
// SNI, host-name verification) over coroutines on the event loop. A response
// comes whole or as a stream of body pieces as they arrive; pieces of a
// chunked body say whether they complete an HTTP chunk.
//
// Every wait (name resolution, connect, TLS handshake, sending, the headers,
// each body piece) is bounded by the request's time-out. Failures throw
// HttpError or a subclass; nothing remote is trusted (sizes are bounded).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrel::http {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host could not be reached (resolution, connection or TLS failed). The
// message starts with "Cannot connect to host <host>:<port>".
class ConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};

class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url{};  // http:// or https://
  std::vector<Header> headers{};
  std::string body{};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct Url {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query, "/" at least
  // Throws HttpError for anything but an absolute http(s) URL.
  static Url parse(std::string_view url);
};

// Case-insensitive look-up of the first header of that name.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct BodyPiece {
  std::string data;
  // True for the piece that completes an HTTP chunk of a chunked body; always
  // false for bodies sent with a length or until the connection closes.
  bool ends_chunk = false;
};

struct ClientOptions {
  std::string ca_file{};  // PEM bundle; empty: the system's trust store
  std::size_t max_body_size = 64 * 1024 * 1024;
  std::string user_agent = "tavrel";
};

class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream();  // closes the connection; reading may stop at any point
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const;
  const std::string& reason() const;
  const std::vector<Header>& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body as it arrives; nullopt at its end.
  boost::asio::awaitable<std::optional<BodyPiece>> next_piece();
  // The rest of the body.
  boost::asio::awaitable<std::string> read_all();

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the headers are in.
  boost::asio::awaitable<std::unique_ptr<ResponseStream>> open(Request request);
  // Sends the request and reads the whole body.
  boost::asio::awaitable<Response> request(Request request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::http
