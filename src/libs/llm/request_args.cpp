/*
 * Turns loosely typed JSON arguments into the values a back-end needs, builds the request object
 * from them, and sends it as a POST. The argument readers leave `args` unchanged, so whatever they
 * read is still sent in the body by request_params.
 */
#include "libs/llm/request_args.h"

#include <stdexcept>

#include "libs/llm/request_stream.h"

namespace tavrel {

namespace json = boost::json;

// An explicit null counts as present and fails like a string would.
std::int64_t int_arg(const RequestArgs& args, std::string_view key, std::int64_t fallback) {
  auto* v = args.if_contains(key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  throw std::invalid_argument("The request argument \"" + std::string(key) + "\" must be a number");
}

std::string model_arg(const RequestArgs& args, const std::string& fallback) {
  auto* v = args.if_contains("model");
  // A model of the wrong type falls back silently, unlike the other readers here, which throw.
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

std::optional<json::array> functions_arg(const RequestArgs& args) {
  auto* v = args.if_contains("functions");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw std::invalid_argument("The request argument \"functions\" must be a list");
  return v->get_array();
}

json::object request_params(std::string_view first_key, json::value first, const RequestArgs& args) {
  json::object params;
  params.reserve(args.size() + 1);
  params[first_key] = std::move(first);
  // An argument named like `first_key` replaces its value but keeps its place at the front.
  for (const auto& [key, value] : args) params.insert_or_assign(key, value);
  return params;
}

json::array to_array(std::vector<json::object> messages) {
  json::array out;
  out.reserve(messages.size());
  for (auto& m : messages) out.emplace_back(std::move(m));
  return out;
}

// `client` is held by reference and must outlive the awaited call; the other parameters are owned
// by the coroutine.
boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post_json(http::HttpClient& client, std::string url,
                                                                         std::vector<http::Header> headers,
                                                                         std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(300);
  co_return co_await client.open(std::move(request));
}

// A read failure is turned into "", so it cannot replace the status error the caller is about to
// raise.
boost::asio::awaitable<std::string> error_text(http::ResponseStream& response) {
  try {
    co_return co_await read_body(response);
  } catch (const std::exception&) {
    co_return std::string();
  }
}

}  // namespace tavrel
