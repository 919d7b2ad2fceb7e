#include "server/application.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include "libs/util/logging.h"

namespace tavrel::server {

namespace {

constexpr std::string_view kJson = "application/json";
// What "every method" means in a preflight answer: a credentialed request
// takes "*" literally.
constexpr std::string_view kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::string_view kPreflightMaxAge = "600";

// All three signs are needed: an OPTIONS request lacking one is routed like any other method, so
// on "/health" it gets 405.
bool is_preflight(const HttpRequest& request) {
  return request.method == "OPTIONS" && !request.origin.empty() &&
         !request.access_control_request_method.empty();
}

HttpResponse json_response(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", kJson);
  response.body = std::move(body);
  return response;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because std::equal reads as many characters of the name as the
    // key has.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &value;
    }
  }
  return nullptr;
}

// The first match wins: "a=1&a=2" gives "1" for "a".
std::optional<std::string> RequestTarget::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Path and parameters come out percent-decoded, so "/a%20b" is looked up as "/a b".
std::optional<RequestTarget> parse_request_target(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  RequestTarget result;
  result.path = parsed->path();
  for (const auto& param : parsed->params()) {
    // "?x" and "?x=" both store an empty string, so either one counts as present when required
    // parameters are checked.
    result.params.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
  return result;
}

// Mounting a path again replaces its route. Map nodes stay put, so a pointer from
// websocket_route() survives the mounting of other paths.
void Application::mount_websocket(std::string path, WebSocketRoute route) {
  websocket_routes_.insert_or_assign(std::move(path), std::move(route));
}

void Application::mount_local(std::string path, LocalRoute route) {
  local_routes_.insert_or_assign(std::move(path), std::move(route));
}

const WebSocketRoute* Application::websocket_route(std::string_view path) const {
  auto it = websocket_routes_.find(path);
  return it == websocket_routes_.end() ? nullptr : &it->second;
}

void Application::add_cors_headers(const HttpRequest& request, HttpResponse& response) {
  if (request.origin.empty() || !request.origin_allowed || request.origin == "null") return;
  response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
  response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  response.headers.emplace_back("Vary", "Origin");
}

HttpResponse Application::error_response(const HttpRequest& request, unsigned status,
                                         std::string_view detail) {
  boost::json::object body{{"detail", detail}};
  HttpResponse response = json_response(status, boost::json::serialize(body));
  add_cors_headers(request, response);
  return response;
}

std::optional<Refusal> Application::refusal_for(const HttpRequest& request, std::string_view path) const {
  const bool user_data = local_routes_.contains(path) || websocket_route(path) != nullptr;
  return refuse_request({request.origin, request.sec_fetch_site, request.host},
                        user_data ? RouteData::UserData : RouteData::Public, extra_origins_);
}

HttpResponse Application::respond(const HttpRequest& incoming) const {
  HttpRequest request = incoming;
  request.origin_allowed = false;
  const auto target = parse_request_target(request.target);
  if (!target) return error_response(request, 400, "Bad Request");
  if (auto refusal = refusal_for(request, target->path)) {
    logger().warning("Refused a request for " + capped_for_log(target->path, 256) + " " + refusal->why);
    return error_response(request, 403, refusal->detail);
  }
  request.origin_allowed = true;

  if (is_preflight(request)) {
    // Answered for every path, as the cross-origin layer sits before routing.
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "OK";
    add_cors_headers(request, response);
    response.headers.emplace_back("Access-Control-Allow-Methods", kAllowedMethods);
    if (!request.access_control_request_headers.empty()) {
      response.headers.emplace_back("Access-Control-Allow-Headers",
                                    request.access_control_request_headers);
    }
    response.headers.emplace_back("Access-Control-Max-Age", kPreflightMaxAge);
    return response;
  }

  if (target->path == "/health") {
    if (request.method != "GET" && request.method != "HEAD") {
      HttpResponse response = error_response(request, 405, "Method Not Allowed");
      response.headers.emplace_back("Allow", "GET, HEAD");
      return response;
    }
    logger().debug("Health check");
    HttpResponse response = json_response(200, R"({"status":"ok"})");
    add_cors_headers(request, response);
    return response;
  }

  if (auto local = local_routes_.find(target->path); local != local_routes_.end()) {
    if (request.method != "GET" && request.method != "HEAD") {
      HttpResponse response = error_response(request, 405, "Method Not Allowed");
      response.headers.emplace_back("Allow", "GET, HEAD");
      return response;
    }
    HttpResponse response = local->second(request, *target);
    if (!response.header("Access-Control-Allow-Origin")) add_cors_headers(request, response);
    return response;
  }

  if (websocket_route(target->path) != nullptr) {
    HttpResponse response = error_response(request, 426, "Upgrade Required");
    response.headers.emplace_back("Upgrade", "websocket");
    return response;
  }
  return error_response(request, 404, "Not Found");
}

std::optional<HttpResponse> Application::check_upgrade(const HttpRequest& incoming,
                                                       const RequestTarget& target,
                                                       const WebSocketRoute*& route) const {
  HttpRequest request = incoming;
  request.origin_allowed = false;
  route = websocket_route(target.path);
  if (route == nullptr) return error_response(request, 404, "Not Found");
  if (request.method != "GET") return error_response(request, 405, "Method Not Allowed");
  if (auto refusal = refusal_for(request, target.path)) {
    // A web page in the user's browser must not drive the assistant.
    logger().warning("Refused a WebSocket upgrade to " + target.path + " " + refusal->why);
    return error_response(request, 403, refusal->detail);
  }
  for (const auto& name : route->required_params) {
    if (!target.param(name)) {
      return error_response(request, 400, "Missing query parameter: " + name);
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::server
