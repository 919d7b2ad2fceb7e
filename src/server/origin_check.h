#pragma once
// Which web origins may open the server's WebSockets. A page open in the
// user's browser can reach 127.0.0.1 too, and would drive the assistant
// (read files, run commands in the IDE): http and https origins are refused
// unless they are on a loopback address or listed in the settings. Upgrades
// without an Origin (the IDE extension) and with other schemes (IDE web
// views such as vscode-webview://) are allowed.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::server {

bool is_allowed_websocket_origin(std::string_view origin, const std::vector<std::string>& extra_allowed);

// Whether a Host header names this machine's loopback: localhost,
// 127.0.0.0/8 or [::1], with or without a port. Anything else (another name
// that resolves to 127.0.0.1, as a DNS rebinding attack makes) is not.
bool is_loopback_host(std::string_view host);

// The extra allowed origins of the setting TAVREL_ALLOWED_ORIGINS: a
// comma-separated list such as "https://example.dev,http://10.0.0.5:3000".
std::vector<std::string> allowed_origins_from_environment();

}  // namespace tavrel::server
