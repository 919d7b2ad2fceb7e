#include "server/origin_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

#include "libs/util/logging.h"

namespace tavrel::server {

namespace {

// Header values are the sender's: a log line holds no more of them than this.
constexpr std::size_t kHeaderLogLimit = 256;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '/'))
    text.remove_suffix(1);
  return text;
}

bool is_loopback_ipv4(std::string_view host) {
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  int parts = 0;
  std::size_t start = 0;
  // With `<=`, a trailing dot yields one more, empty part, so "127.0.0.1." is refused; so is an
  // empty host.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    // At most three digits and nothing else, so std::stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    start = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4;
}

// The host of "scheme://host[:port]" (IPv6 hosts keep their brackets).
std::string_view host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// Schemes of pages a browser loads itself: its own pages, its extensions',
// local files and ones without a host. A page of any of them is not an IDE
// panel. (http and https are decided by their host.)
bool is_browser_page_scheme(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {
      // local files, pages without a host of their own, sockets
      "file", "ftp", "data", "blob", "about", "javascript", "filesystem", "view-source", "ws", "wss",
      // the browsers' own pages
      "chrome", "chrome-untrusted", "chrome-search", "devtools", "edge", "brave", "opera", "vivaldi", "resource",
      "isolated-app",
      // browser extensions
      "chrome-extension", "moz-extension", "safari-web-extension", "webkit-extension", "ms-browser-extension",
  };
  return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool is_allowed_origin(std::string_view origin, const std::vector<std::string>& extra_allowed) {
  if (origin.empty()) return true;  // not a browser
  const std::string normalized = lower(trim(origin));
  // An opaque origin: a sandboxed frame, a file:// or data: page.
  if (normalized == "null") return false;
  const auto scheme_end = normalized.find("://");
  // A browser's Origin is "null" or scheme://host[:port]; anything else is
  // not what a real peer sends.
  if (scheme_end == std::string::npos) return false;
  const std::string_view scheme = std::string_view(normalized).substr(0, scheme_end);
  if (!is_scheme(scheme)) return false;
  const std::string_view authority = std::string_view(normalized).substr(scheme_end + 3);
  if (authority.find_first_of("/@?#\\ ") != std::string_view::npos) return false;  // not an origin
  if (is_browser_page_scheme(scheme)) return false;
  if (scheme != "http" && scheme != "https") return !authority.empty();  // an IDE web view
  const std::string_view host = host_of(authority);
  if (host == "localhost" || host == "[::1]" || is_loopback_ipv4(host)) return true;
  return std::any_of(extra_allowed.begin(), extra_allowed.end(),
                     [&](const std::string& allowed) { return lower(trim(allowed)) == normalized; });
}

std::optional<Refusal> refuse_request(const RequestSource& source, RouteData data,
                                      const std::vector<std::string>& extra_allowed) {
  if (!is_allowed_origin(source.origin, extra_allowed)) {
    return Refusal{"Origin not allowed", "from origin " + capped_for_log(source.origin, kHeaderLogLimit)};
  }
  if (data == RouteData::Public) return std::nullopt;
  // Without an Origin, a browser still says where a load comes from (an
  // <img> or <script> of another site's page). With an allowed Origin, the
  // request is the panel's own, which is on another site by nature.
  if (source.origin.empty()) {
    const std::string site = lower(source.sec_fetch_site);
    if (site == "cross-site" || site == "same-site") {
      return Refusal{"Cross-site requests are not allowed", "sent from another site (Sec-Fetch-Site: " + site + ")"};
    }
  }
  if (!is_loopback_host(source.host)) {
    return Refusal{"Host not allowed: the server answers only to localhost",
                   "for host " + capped_for_log(source.host, kHeaderLogLimit)};
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host_header) {
  const std::string value = lower(host_header);
  std::string_view rest(value);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    // Without a colon, `substr` takes the whole text as the host and `rest` ends up empty, which
    // means no port.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest.remove_prefix(host.size());
  }
  // A colon and one to five digits make two to six characters, so "localhost:" and "localhost:80x"
  // are both refused.
  if (!rest.empty()) {
    // ":port"
    if (rest.size() < 2 || rest.size() > 6 || rest.front() != ':' ||
        !std::all_of(rest.begin() + 1, rest.end(), ::isdigit))
      return false;
  }
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::vector<std::string> allowed_origins_from_environment() {
  std::vector<std::string> origins;
  const char* value = std::getenv("TAVREL_ALLOWED_ORIGINS");
  if (!value) return origins;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) origins.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace tavrel::server
