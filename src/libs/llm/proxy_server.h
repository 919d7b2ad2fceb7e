#pragma once
// The model behind the maker's hosted proxy: the compiled chat messages go to
// the proxy, which answers with text or a stream of chat deltas. It needs no
// key; requests carry the IDE's unique id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/llm/errors.h"
#include "libs/llm/llm.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

// A reply of the proxy other than 200; the message is the reply's body as it
// came (the proxy's free-usage limit says "rate_limit_ip_middleware").
class ProxyServerError : public ModelServerError {
 public:
  using ModelServerError::ModelServerError;
};

class ProxyServer : public RecordBase<ProxyServer, LLM> {
 public:
  TAVREL_KIND(ProxyServer)
  ProxyServer() {
    requires_unique_id = true;
    requires_write_log = true;
  }

  std::string model;
  std::optional<std::string> unique_id;
  static void declare_fields(KindBuilder<ProxyServer>& k);

  std::string name() const override { return model; }
  std::int64_t context_length() const override;

  // Opens the HTTP client (trusting the roots of TAVREL_PROXY_CA_BUNDLE)
  // and keeps `write_log` and `unique_id`.
  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;

  std::int64_t count_tokens(std::string_view text) const override;
  std::vector<http::Header> get_headers() const;

 protected:
  // "/complete" (the body's text), "/stream_chat" (lines of deltas) and
  // "/stream_complete" (text), each one POST of the compiled messages.
  std::shared_ptr<ModelTransport> transport() const override;
  void adapt_request(ModelRequest& request) const override;

 private:
  struct Connection;
  std::shared_ptr<Connection> connection_;
};

}  // namespace tavrel
