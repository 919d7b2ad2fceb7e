/*
 * Reads the back-ends' addresses from the environment on each call, without caching, and falls
 * back to defaults for all but the proxy URL. The URLs lose their trailing slashes, so callers can
 * append a path that starts with one.
 */
#include "libs/llm/model_settings.h"

#include <cstdlib>
#include <string_view>

namespace tavrel {

namespace {

// Trims the value and treats a blank one as unset, so that a variable set to spaces still gets the
// default.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// External linkage comes from the extern declaration in the header; a const object at namespace
// scope would otherwise be local to this file.
const char* const kProxyNotConfigured =
    "The hosted proxy is not configured: set the environment variable TAVREL_PROXY_URL to its base URL and "
    "restart the server, or enter your OpenAI API key in the IDE's settings (tavrel.OPENAI_API_KEY) to use "
    "OpenAI directly.";

std::optional<std::string> proxy_server_url() {
  auto url = setting("TAVREL_PROXY_URL");
  if (!url) return std::nullopt;
  return without_trailing_slash(*url);
}

std::string proxy_ca_bundle_path() {
  return setting("TAVREL_PROXY_CA_BUNDLE").value_or("/etc/ssl/certs/ca-certificates.crt");
}

std::string openai_api_base() {
  return without_trailing_slash(setting("TAVREL_OPENAI_API_BASE").value_or("https://api.openai.com/v1"));
}

std::string local_model_url() {
  return without_trailing_slash(setting("TAVREL_LOCAL_MODEL_URL").value_or("http://127.0.0.1:8000"));
}

}  // namespace tavrel
