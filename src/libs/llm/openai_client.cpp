/*
 * Carries requests to an OpenAI-style server over HTTP and turns failures into typed exceptions.
 * create and create_stream both go through send, which builds the URL, headers and body, and
 * returns only for a 2xx status. create then reads the whole reply as one JSON object, while
 * create_stream wraps the open response in an OpenAIChunkStream, whose next parses one event per
 * call. Error replies pass through openai_error_from_reply, which picks the exception type from
 * the status.
 */
#include "libs/llm/openai_client.h"

#include <cctype>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "libs/util/text/json_writer.h"
#include "libs/util/text/percent_encoding.h"

namespace tavrel {

namespace json = boost::json;

namespace {

// Accepts whatever type the server sends: a numeric code 42 becomes "42", while a missing or null
// member becomes an empty string.
std::string string_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_null()) return {};
  return to_json_text(it->value());
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The part of a body shown in an error: remote text is bounded.
std::string excerpt(std::string_view body) {
  constexpr std::size_t kMax = 2000;
  // A body of exactly 2000 bytes is shown whole; one of 2001 is cut to 2000 and gets the dots.
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

}  // namespace

std::exception_ptr openai_error_from_reply(int status, std::string_view reason, std::string_view body) {
  std::string message, type, code;
  boost::system::error_code ec;
  // The overload with an error code does not throw on bad syntax, so an HTML error page from a
  // gateway simply falls through to the excerpt below.
  json::value parsed = json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    if (auto* error = parsed.get_object().if_contains("error"); error && error->is_object()) {
      message = string_member(error->get_object(), "message");
      type = string_member(error->get_object(), "type");
      code = string_member(error->get_object(), "code");
    }
  }
  if (message.empty()) {
    message = excerpt(body);
    // Last resort for an empty body: status 502 with reason "Bad Gateway" gives "HTTP 502 Bad
    // Gateway".
    if (message.empty()) message = "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
  }
  // Has to precede the next test, whose range includes 429. So 429 gives RateLimitError, 401
  // InvalidRequestError and 500 APIError.
  if (status == 429) return std::make_exception_ptr(RateLimitError(message, status, type, code));
  if (status >= 400 && status < 500) return std::make_exception_ptr(InvalidRequestError(message, status, type, code));
  return std::make_exception_ptr(APIError(message, status, type, code));
}

OpenAIClient::OpenAIClient(boost::asio::any_io_executor executor, http::ClientOptions options)
    : http_(std::make_shared<http::HttpClient>(std::move(executor), std::move(options))) {}

boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> OpenAIClient::send(const OpenAIEndpoint& endpoint,
                                                                                 std::string_view api,
                                                                                 json::object params) {
  http::Request request;
  request.method = "POST";
  request.timeout = kOpenAIDefaultTimeout;
  // An argument for this client, not for the API, so it is removed before the body is written. It
  // is in seconds: 1.5 becomes 1500 ms. Zero, negative or non-numeric values leave the default in
  // force.
  if (auto it = params.find("request_timeout"); it != params.end()) {
    if (it->value().is_number()) {
      double seconds = it->value().to_number<double>();
      if (seconds > 0) request.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    params.erase(it);
  }
  std::string engine;
  if (auto it = params.find("engine"); it != params.end()) {
    if (it->value().is_string()) engine = std::string(it->value().get_string());
    params.erase(it);
  }

  std::string base = trim_slashes(endpoint.api_base);
  if (endpoint.api_type == "azure") {
    if (engine.empty())
      throw InvalidRequestError("An Azure endpoint needs the deployment's name: set `engine` in openai_server_info");
    if (!endpoint.api_version || endpoint.api_version->empty())
      throw InvalidRequestError("An Azure endpoint needs `api_version` in openai_server_info");
    // With engine "dep" and api "chat/completions" the path is
    // /openai/deployments/dep/chat/completions. The key goes into an api-key header here, not into
    // a Bearer token.
    request.url = base + "/openai/deployments/" + percent_encode(engine) + "/" + std::string(api) +
                  "?api-version=" + percent_encode(*endpoint.api_version);
    request.headers.push_back({"api-key", endpoint.api_key});
  } else {
    request.url = base + (engine.empty() ? "" : "/engines/" + percent_encode(engine)) + "/" + std::string(api);
    // Local servers take no key; an empty "Bearer " would be a malformed header.
    if (!endpoint.api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + endpoint.api_key});
  }
  try {
    // Parsed ahead of the request so that a bad base URL is reported as a settings error and not
    // as a failed connection.
    http::Url::parse(request.url);
  } catch (const http::HttpError& e) {
    throw std::invalid_argument("The OpenAI API base URL is not usable: " + std::string(e.what()));
  }
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = to_json_text(params);

  std::unique_ptr<http::ResponseStream> response;
  try {
    // C++ takes the first handler that fits, so the general HttpError handler has to stay last or
    // the timeout and connection cases could lose their own types.
    response = co_await http_->open(std::move(request));
  } catch (const http::ConnectError& e) {
    throw APIConnectionError(e.what());
  } catch (const http::TimeoutError& e) {
    throw Timeout(std::string("Request timed out: ") + e.what());
  } catch (const http::HttpError& e) {
    throw APIConnectionError(std::string("Error communicating with OpenAI: ") + e.what());
  }
  // The body is read for the server's own message. If reading fails, it stays empty and the error
  // text is made from the status and reason.
  if (response->status() < 200 || response->status() >= 300) {
    std::string body;
    try {
      body = co_await response->read_all();
    } catch (const http::HttpError&) {
      // The status alone says enough.
    }
    std::rethrow_exception(openai_error_from_reply(response->status(), response->reason(), body));
  }
  co_return response;
}

boost::asio::awaitable<json::object> OpenAIClient::create(const OpenAIEndpoint& endpoint, std::string_view api,
                                                          json::object params) {
  auto response = co_await send(endpoint, api, std::move(params));
  std::string body;
  try {
    body = co_await response->read_all();
  } catch (const http::TimeoutError& e) {
    throw Timeout(std::string("Request timed out: ") + e.what());
  } catch (const http::HttpError& e) {
    // The status has already arrived by now, so a break here is reported as a damaged payload and
    // not as a connection error.
    throw PayloadError(e.what());
  }
  boost::system::error_code ec;
  json::value reply = json::parse(body, ec);
  if (ec || !reply.is_object())
    throw APIError("Invalid response object from API: " + excerpt(body), response->status());
  co_return std::move(reply.get_object());
}

boost::asio::awaitable<std::unique_ptr<OpenAIChunkStream>> OpenAIClient::create_stream(const OpenAIEndpoint& endpoint,
                                                                                       std::string_view api,
                                                                                       json::object params) {
  // Makes the server answer with events, which is the form OpenAIChunkStream reads.
  params["stream"] = true;
  auto response = co_await send(endpoint, api, std::move(params));
  co_return std::make_unique<OpenAIChunkStream>(std::move(response));
}

// Returns one chunk per call and nullopt at the end. done_ then keeps further calls from reading
// the closed event stream.
boost::asio::awaitable<std::optional<json::object>> OpenAIChunkStream::next() {
  while (!done_) {
    std::optional<http::SseEvent> event;
    try {
      event = co_await events_.next();
    } catch (const http::TimeoutError& e) {
      throw Timeout(std::string("Request timed out: ") + e.what());
    } catch (const http::HttpError& e) {
      throw PayloadError(e.what());
    }
    if (!event) break;
    // Must be tested before parsing, because this end marker is not valid JSON and would be
    // reported as a broken chunk.
    if (event->data == "[DONE]") break;
    boost::system::error_code ec;
    json::value chunk = json::parse(event->data, ec);
    if (ec || !chunk.is_object()) throw APIError("Invalid streamed chunk from API: " + excerpt(event->data));
    // A server can fail after it has sent a 2xx status, and then the error arrives as an event. No
    // HTTP error status exists for it, so 0 is passed.
    if (auto* error = chunk.get_object().if_contains("error"); error && error->is_object()) {
      const auto& e = error->get_object();
      std::string message = string_member(e, "message");
      throw APIError(message.empty() ? excerpt(event->data) : message, 0, string_member(e, "type"),
                     string_member(e, "code"));
    }
    co_return std::move(chunk.get_object());
  }
  done_ = true;
  events_.close();
  co_return std::nullopt;
}

}  // namespace tavrel
