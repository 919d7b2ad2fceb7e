#pragma once
// The one rule for who may ask the server anything. A page open in the
// user's browser can reach 127.0.0.1 too, and would read the user's files or
// drive the assistant (run commands in the IDE). Every HTTP route and both
// WebSocket upgrades go through refuse_request():
//   - an Origin that a browser sends for a web page is refused: "null"
//     (sandboxed frames, file:// and data: pages), file://, browser-internal
//     and browser-extension schemes, and http/https unless on a loopback
//     address or listed in TAVREL_ALLOWED_ORIGINS. Other schemes are the IDE
//     web views that host the panel (vscode-webview://...) and pass;
//   - on routes that give out the user's data, a request without an Origin
//     that a browser marks as coming from another site (Sec-Fetch-Site
//     cross-site or same-site: <img> and <script> loads) is refused, and the
//     Host must name the loopback (DNS rebinding).
// The IDE extension, `tavrel` and curl send neither Origin nor Sec-Fetch-*.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::server {

// Whether a route's answer holds the user's data (file contents, sessions).
enum class RouteData { Public, UserData };

// The headers the rule reads; empty for an absent header.
struct RequestSource {
  std::string_view origin;
  std::string_view sec_fetch_site;
  std::string_view host;
};

struct Refusal {
  std::string detail;  // the 403 response's text
  std::string why;     // for the log: "from origin null", "for host evil.example", ...
};

// Empty when the request may go on.
std::optional<Refusal> refuse_request(const RequestSource& source, RouteData data,
                                      const std::vector<std::string>& extra_allowed);

// The Origin part of the rule: true for no Origin, the loopback and listed
// web origins and the IDE web views' schemes.
bool is_allowed_origin(std::string_view origin, const std::vector<std::string>& extra_allowed);

// Whether a Host header names this machine's loopback: localhost,
// 127.0.0.0/8 or [::1], with or without a port. Anything else (another name
// that resolves to 127.0.0.1, as a DNS rebinding attack makes) is not.
bool is_loopback_host(std::string_view host);

// The extra allowed origins of the setting TAVREL_ALLOWED_ORIGINS: a
// comma-separated list such as "https://example.dev,http://10.0.0.5:3000".
std::vector<std::string> allowed_origins_from_environment();

}  // namespace tavrel::server
