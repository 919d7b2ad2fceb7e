/*
 * Decides from header text alone whether a WebSocket origin or a Host header is acceptable, and
 * reads the list of further origins from the environment. Both checks lower-case their input and
 * share the test for dotted 127.x.x.x addresses. No name is resolved: a host counts as loopback by
 * its spelling.
 */
#include "server/origin_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tavrel::server {

namespace {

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

}  // namespace

bool is_allowed_websocket_origin(std::string_view origin, const std::vector<std::string>& extra_allowed) {
  if (origin.empty()) return true;
  const std::string normalized = lower(trim(origin));
  const auto scheme_end = normalized.find("://");
  const std::string_view scheme =
      scheme_end == std::string::npos ? std::string_view() : std::string_view(normalized).substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return true;
  const std::string_view authority = std::string_view(normalized).substr(scheme_end + 3);
  if (authority.find_first_of("/@?#") != std::string_view::npos) return false;  // not an origin
  const std::string_view host = host_of(authority);
  if (host == "localhost" || host == "[::1]" || is_loopback_ipv4(host)) return true;
  return std::any_of(extra_allowed.begin(), extra_allowed.end(),
                     [&](const std::string& allowed) { return lower(trim(allowed)) == normalized; });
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
