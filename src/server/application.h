#pragma once
// The HTTP application: its routes and cross-origin settings, apart from the
// network code (http_server.cpp) so they can be read and tested as plain data.
//
// Every request passes the one origin rule (origin_check.h) first, before
// the cross-origin layer and the routes; a refused one gets 403 alone.
// Cross-origin requests from the origins the rule allows are answered with
// credentials. A response with credentials may not say
// "Access-Control-Allow-Origin: *" (browsers refuse it), so the request's
// Origin is echoed instead, with "Vary: Origin"; an origin the rule has not
// passed is never echoed.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/origin_check.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

// What the routes need of a request.
struct HttpRequest {
  std::string method;  // "GET", "OPTIONS", ...
  std::string target;  // origin-form: "/health?x=1"
  std::string origin;  // the Origin header; empty when absent
  std::string access_control_request_method;
  std::string access_control_request_headers;
  std::string host;  // the Host header; empty when absent
  std::string sec_fetch_site;  // the Sec-Fetch-Site header; empty when absent
  // Set once the origin rule passed `origin`: only then is it echoed.
  bool origin_allowed = false;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// A request target split into its path and decoded query parameters.
struct RequestTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const;
};
// Empty for a target that is not a valid origin-form (path and query).
std::optional<RequestTarget> parse_request_target(std::string_view target);

// Thrown by an Admit that cannot decide: the upgrade is refused with
// `status` and the error's text as the response's detail.
class UpgradeRefused : public std::runtime_error {
 public:
  UpgradeRefused(unsigned status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  unsigned status;
};

struct WebSocketRoute {
  using Admit = std::function<boost::asio::awaitable<bool>(const RequestTarget&)>;
  WebSocketRoute() = default;
  WebSocketRoute(WebSocketHandler handler, std::vector<std::string> required_params = {}, Admit admit = {})
      : handler(std::move(handler)), required_params(std::move(required_params)), admit(std::move(admit)) {}

  WebSocketHandler handler;
  // Query parameters an upgrade must carry.
  std::vector<std::string> required_params;
  // Asked before the upgrade is accepted (when set): false refuses it (403),
  // as does UpgradeRefused (with its status).
  Admit admit;
};

// A plain route whose answer holds the user's data (file contents): asked
// only with GET or HEAD and only past the origin rule for user data (the
// loopback Host names, no other site's page), as a web page (directly, or
// through DNS rebinding) must not read it.
using LocalRoute = std::function<HttpResponse(const HttpRequest&, const RequestTarget&)>;

class Application {
 public:
  void mount_websocket(std::string path, WebSocketRoute route);
  void mount_local(std::string path, LocalRoute route);

  // Web origins allowed to open a WebSocket besides the loopback ones.
  void set_extra_allowed_origins(std::vector<std::string> origins) { extra_origins_ = std::move(origins); }
  const WebSocketRoute* websocket_route(std::string_view path) const;

  // The answer to a request that does not ask for a WebSocket upgrade.
  HttpResponse respond(const HttpRequest& request) const;

  // Checks an upgrade request: empty when it may proceed to `route`,
  // otherwise the error response to send instead.
  std::optional<HttpResponse> check_upgrade(const HttpRequest& request,
                                            const RequestTarget& target,
                                            const WebSocketRoute*& route) const;

  // Adds the cross-origin headers a response to `request` needs (none unless
  // the origin rule passed its origin).
  static void add_cors_headers(const HttpRequest& request, HttpResponse& response);

  // A JSON error response {"detail": ...} (with CORS headers).
  static HttpResponse error_response(const HttpRequest& request, unsigned status,
                                     std::string_view detail);

 private:
  // The origin rule for a request to `path`: empty when it may go on.
  std::optional<Refusal> refusal_for(const HttpRequest& request, std::string_view path) const;

  std::map<std::string, WebSocketRoute, std::less<>> websocket_routes_;
  std::map<std::string, LocalRoute, std::less<>> local_routes_;
  std::vector<std::string> extra_origins_;
};

}  // namespace tavrel::server
