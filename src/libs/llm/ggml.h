#pragma once
// A GGML model served by a completion server on the user's machine that
// speaks OpenAI's HTTP interface (TAVREL_LOCAL_MODEL_URL, by default
// http://127.0.0.1:8000). It needs no key, sends no id and writes no step log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/llm/errors.h"
#include "libs/llm/llm.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

// A reply of the local server other than 2xx.
class LocalModelServerError : public ModelServerError {
 public:
  using ModelServerError::ModelServerError;
};

class GGML : public RecordBase<GGML, LLM> {
 public:
  TAVREL_KIND(GGML)
  std::int64_t max_context_length = 2048;
  static void declare_fields(KindBuilder<GGML>& k);

  std::string name() const override { return "ggml"; }
  std::int64_t context_length() const override { return max_context_length; }

  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;

  std::int64_t count_tokens(std::string_view text) const override;
  RequestArgs default_args() const override;

 protected:
  // `complete`: the reply's body as it came (the server's reply is not
  // parsed); `stream_complete`: that body in pieces, as text;
  // `stream_chat`: the deltas of the server's chat-completion events.
  std::shared_ptr<ModelTransport> transport() const override;
  void adapt_request(ModelRequest& request) const override;

 private:
  struct Connection;
  std::shared_ptr<Connection> connection_;
};

}  // namespace tavrel
