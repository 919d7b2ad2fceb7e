#pragma once
// A client of OpenAI's chat-completions and completions APIs (and of servers
// that speak them, Azure's deployments among them), streamed or not.
//
// Every failure comes out as one of the error kinds of libs/llm/errors.h, so
// callers can tell an overloaded server from a rate limit, a time-out, a
// refused request, an unreachable host and a body that broke off.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "libs/llm/errors.h"
#include "libs/util/http/sse.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

// Where requests go and with which key. Each model keeps its own.
struct OpenAIEndpoint {
  std::string api_base = "https://api.openai.com/v1";  // no trailing slash needed
  std::string api_key;
  std::string api_type = "openai";  // or "azure"
  std::optional<std::string> api_version;
};

inline constexpr std::chrono::seconds kOpenAIDefaultTimeout{600};

// The events of a streamed reply, each a chunk object as the API sends it.
class OpenAIChunkStream {
 public:
  explicit OpenAIChunkStream(std::unique_ptr<http::ResponseStream> response) : events_(std::move(response)) {}
  // The next chunk, or no value after "data: [DONE]" or the end of the body.
  boost::asio::awaitable<std::optional<boost::json::object>> next();
  // Closes the HTTP response; safe at any point and twice.
  void close() { events_.close(); }

 private:
  http::SseStream events_;
  bool done_ = false;
};

class OpenAIClient {
 public:
  explicit OpenAIClient(boost::asio::any_io_executor executor, http::ClientOptions options = {});

  // `api` is "chat/completions" or "completions". `params` are the request's
  // fields; "engine" (a deployment) and "request_timeout" (seconds) steer the
  // request and are not sent in the body.
  boost::asio::awaitable<boost::json::object> create(const OpenAIEndpoint& endpoint, std::string_view api,
                                                     boost::json::object params);
  // The same with "stream": true; returns once the reply's headers are in.
  boost::asio::awaitable<std::unique_ptr<OpenAIChunkStream>> create_stream(const OpenAIEndpoint& endpoint,
                                                                           std::string_view api,
                                                                           boost::json::object params);

 private:
  boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> send(const OpenAIEndpoint& endpoint,
                                                                     std::string_view api,
                                                                     boost::json::object params);
  std::shared_ptr<http::HttpClient> http_;
};

// The error kind for a reply that is not a success: 429 a rate limit, other
// 4xx an invalid request, the rest an API error; the message is that of the
// reply's error object, or the reply body.
std::exception_ptr openai_error_from_reply(int status, std::string_view reason, std::string_view body);

}  // namespace tavrel
