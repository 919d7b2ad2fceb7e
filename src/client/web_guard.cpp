/*
 * Decides from a request's method, target, Host and Origin alone whether the page's server answers
 * it, and with which file; no socket or disk is touched here. check_web_request tests Host, Origin
 * and token before method and path, so a caller that fails one of the first three gets Forbidden
 * whatever it asked for. The token is taken out of the target by query_parameter, and the path is
 * looked up in one constant table, into which the returned file pointers point.
 */
#include "client/web_guard.h"

#include <array>
#include <random>

namespace tavrel::client {

namespace {

// Paths are matched whole against this table, so no text from a request becomes part of a file
// name. A path not listed is not found, even "/index.html": that file answers to "/" only.
constexpr std::array kWebFiles = {
    WebFile{"/", "index.html", "text/html; charset=utf-8", true},
    WebFile{"/app.js", "app.js", "text/javascript; charset=utf-8", true},
    WebFile{"/style.css", "style.css", "text/css; charset=utf-8", false},
    WebFile{"/lib/marked.js", "lib/marked.js", "text/javascript; charset=utf-8", false},
    WebFile{"/lib/purify.js", "lib/purify.js", "text/javascript; charset=utf-8", false},
    WebFile{"/lib/highlight.js", "lib/highlight.js", "text/javascript; charset=utf-8", false},
    WebFile{"/lib/highlight-light.css", "lib/highlight-light.css", "text/css; charset=utf-8", false},
    WebFile{"/lib/highlight-dark.css", "lib/highlight-dark.css", "text/css; charset=utf-8", false},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded '%' is not read again: "%2541" gives "%41", not "A". A '%'
// without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes as long for a wrong first character as for a wrong last one.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits gather in diff and stay set; there is no early exit once the lengths match.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const WebFile* find_web_file(std::string_view url_path) {
  for (const auto& f : kWebFiles)
    if (f.url_path == url_path) return &f;
  return nullptr;
}

const WebFile* web_files_begin() { return kWebFiles.data(); }
const WebFile* web_files_end() { return kWebFiles.data() + kWebFiles.size(); }

// Names are compared after decoding, so "%74oken" counts as "token", also for the duplicate rule.
// "?a=1&b" gives "1" for a and an empty string for b, which is not the same as absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      // The same name twice is ambiguous: neither counts.
      if (found) return std::nullopt;
      found = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return found;
}

// The port is required and compared as text: for port 8080, "localhost:8080" passes, while
// "localhost" and "localhost:08080" do not.
bool is_loopback_host(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view port_text = host.substr(colon + 1);
  if (port_text != std::to_string(port)) return false;
  return name == "127.0.0.1" || iequals(name, "localhost");
}

WebDecision check_web_request(const WebRequest& request, std::string_view token, std::uint16_t port) {
  WebDecision forbidden{WebVerdict::Forbidden, nullptr};
  // Another name for this machine's address (DNS rebinding) is refused.
  if (!is_loopback_host(request.host, port)) return forbidden;
  // A page of another site may send requests here; only the page's own
  // origin may, and a WebSocket must name it (browsers always do).
  if (request.origin) {
    const std::string own = "http://" + std::string(request.host);
    if (!iequals(*request.origin, own)) return forbidden;
  } else if (request.websocket_upgrade) {
    return forbidden;
  }
  const auto presented = query_parameter(request.target, "token");
  // An empty expected token refuses everyone; otherwise "?token=" would match it.
  if (!presented || token.empty() || !same_secret(*presented, token)) return forbidden;
  if (request.method != "GET") return {WebVerdict::BadMethod, nullptr};
  std::string_view path = request.target.substr(0, request.target.find('?'));
  if (request.websocket_upgrade)
    return {path == kWebSocketPath ? WebVerdict::OpenWebSocket : WebVerdict::NotFound, nullptr};
  if (const WebFile* file = find_web_file(path)) return {WebVerdict::ServeFile, file};
  return {WebVerdict::NotFound, nullptr};
}

std::string make_web_token() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = random();
    // Takes each 32-bit value lowest byte first, two digits a byte: 0x12345678 adds "78563412".
    // Four values make the 32 digits.
    for (int shift = 0; shift < 32; shift += 8) {
      const auto byte = static_cast<unsigned>((v >> shift) & 0xffu);
      token += kHex[byte >> 4];
      token += kHex[byte & 0xf];
    }
  }
  return token;
}

}  // namespace tavrel::client
