/*
 * Sends JSON requests to a Meilisearch engine and turns its answers into JSON values or
 * exceptions. The public coroutines build a method, path and body and pass them to call(), which
 * makes one HTTP exchange and sorts the outcome: an ApiError for a status outside 200 to 299, an
 * HttpError for a successful answer that does not parse. The base address is fixed when a Client
 * is constructed, so an override set afterwards does not reach that client.
 */
#include "libs/util/http/meilisearch_client.h"

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "libs/util/text/percent_encoding.h"

namespace tavrel::meilisearch {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string& url_override() {
  static std::string url;
  return url;
}

// Gives an empty string when v is not an object or the member is absent or not a string, so call()
// can pass the null left by an empty or unparsable body.
std::string member_text(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const auto* m = o->if_contains(key); m && m->is_string()) return std::string(m->get_string());
  }
  return {};
}

}  // namespace

std::string engine_url() {
  if (!url_override().empty()) return url_override();
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TAVREL_MEILISEARCH_HOST"); env != nullptr && *env != '\0') return env;
  return "http://127.0.0.1:7700";
}

void set_engine_url_override(std::string url) { url_override() = std::move(url); }

Client::Client(asio::any_io_executor executor, std::string base_url)
    : executor_(std::move(executor)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

asio::awaitable<json::value> Client::call(std::string method, std::string path, std::string body,
                                          std::chrono::milliseconds timeout) {
  http::HttpClient client(executor_);
  http::Request request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  request.timeout = timeout;
  if (!body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  http::Response response = co_await client.request(std::move(request));
  json::value parsed;
  boost::system::error_code ec;
  // This overload reports through ec instead of throwing, so the status is judged first and an
  // error answer with an HTML body still becomes an ApiError. An empty body leaves parsed null and
  // ec clear.
  if (!response.body.empty()) parsed = json::parse(response.body, ec);
  if (response.status < 200 || response.status >= 300) {
    std::string message = member_text(parsed, "message");
    if (message.empty()) message = "MeiliSearch answered " + std::to_string(response.status) + " " + response.reason;
    throw ApiError(response.status, member_text(parsed, "code"), message);
  }
  if (ec) throw http::HttpError("MeiliSearch sent a body that is not JSON: " + ec.message());
  co_return parsed;
}

asio::awaitable<std::string> Client::health() {
  std::string method = "GET", path = "/health";
  std::string body;
  json::value answer = co_await call(std::move(method), std::move(path), std::move(body), std::chrono::seconds(5));
  co_return member_text(answer, "status");
}

// Asio coroutines start only when awaited, so index and documents must stay alive until then.
asio::awaitable<json::object> Client::add_documents(std::string_view index, const json::array& documents) {
  std::string method = "POST", path = "/indexes/" + percent_encode(index) + "/documents";
  std::string body = json::serialize(documents);
  json::value answer = co_await call(std::move(method), std::move(path), std::move(body), std::chrono::seconds(30));
  if (!answer.is_object()) throw http::HttpError("MeiliSearch answered the document addition with no task");
  co_return answer.get_object();
}

asio::awaitable<json::object> Client::get_document(std::string_view index, std::string_view id) {
  std::string method = "GET", path = "/indexes/" + percent_encode(index) + "/documents/" + percent_encode(id);
  std::string body;
  json::value answer = co_await call(std::move(method), std::move(path), std::move(body), std::chrono::seconds(10));
  if (!answer.is_object()) throw http::HttpError("MeiliSearch sent a document that is not a JSON object");
  co_return answer.get_object();
}

}  // namespace tavrel::meilisearch
