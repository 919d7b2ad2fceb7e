#pragma once
// Where the model back-ends send their requests: settings of the server, read
// from the environment when a model starts (see the README).

#include <optional>
#include <string>

namespace tavrel {

// TAVREL_PROXY_URL: the hosted proxy's base URL, no trailing slash; none when
// unset or blank (the proxy cannot be used then).
std::optional<std::string> proxy_server_url();
// TAVREL_PROXY_CA_BUNDLE: the PEM file of roots trusted for the proxy;
// default the system's bundle from Debian's ca-certificates.
std::string proxy_ca_bundle_path();
// TAVREL_OPENAI_API_BASE: OpenAI's API where a model's server settings give
// none; default OpenAI's public endpoint.
std::string openai_api_base();
// TAVREL_LOCAL_MODEL_URL: the local completion server; default
// http://127.0.0.1:8000.
std::string local_model_url();

// The text of a proxy request made while TAVREL_PROXY_URL is unset.
extern const char* const kProxyNotConfigured;

}  // namespace tavrel
