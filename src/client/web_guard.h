#pragma once
// What the page's server lets through: every request must carry the run's
// token, name a loopback host on the page's port, come from the page's own
// origin (when it names one), and ask for one of the page's own files or its
// WebSocket. Kept apart from the HTTP library so that the checks can be
// tested as a table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::client {

// One of the files the page is made of, served from the web data folder.
struct WebFile {
  std::string_view url_path;   // "/app.js"
  std::string_view file_name;  // name in the web data folder
  std::string_view content_type;
  // The token is written into the file where it holds "__TAVREL_TOKEN__",
  // so that the files it loads present it as well.
  bool carries_token = false;
};

// The file served at `url_path` (without the query); empty for any other path.
const WebFile* find_web_file(std::string_view url_path);
// Every file of the page, for checking the data folder at start.
const WebFile* web_files_begin();
const WebFile* web_files_end();

inline constexpr std::string_view kWebSocketPath = "/ws";
inline constexpr std::string_view kTokenPlaceholder = "__TAVREL_TOKEN__";

struct WebRequest {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view host;    // the Host header; empty when missing
  std::optional<std::string_view> origin;
  bool websocket_upgrade = false;
};

enum class WebVerdict {
  ServeFile,
  OpenWebSocket,
  Forbidden,  // token, host or origin wrong: 403 and nothing else
  NotFound,   // allowed caller, but nothing of the page's there
  BadMethod,
};

struct WebDecision {
  WebVerdict verdict = WebVerdict::Forbidden;
  const WebFile* file = nullptr;  // ServeFile
};

WebDecision check_web_request(const WebRequest& request, std::string_view token, std::uint16_t port);

// The value of query parameter `name` in `target`, percent-decoded; empty
// when absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// A new random token: 32 hexadecimal digits from the system's random source.
std::string make_web_token();

// True for the Host values of this machine's loopback on `port`.
bool is_loopback_host(std::string_view host, std::uint16_t port);

}  // namespace tavrel::client
