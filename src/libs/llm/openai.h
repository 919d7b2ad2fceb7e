#pragma once
// The model that talks to OpenAI's API (or a server speaking it) directly,
// with the user's own key.
//
// Each object keeps its own key and server settings, so two models never
// send to each other's server or with each other's key.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/llm/llm.h"
#include "libs/llm/openai_client.h"

namespace tavrel {

// The model names sent to the chat-completions API (any other name goes to
// the completions API) with their context lengths in tokens: the four
// original chat models first, then OpenAI's current chat models with their
// published windows.
const std::vector<std::string>& CHAT_MODELS();
const std::vector<std::pair<std::string, std::int64_t>>& MAX_TOKENS_FOR_MODEL();
bool is_chat_model(std::string_view model);
// The context length of `model`; fails, naming the model, when it is unknown.
std::int64_t max_tokens_for_model(std::string_view model);

// Server settings for OpenAI-compatible endpoints.
class OpenAIServerInfo : public RecordBase<OpenAIServerInfo, TavrelBaseModel> {
 public:
  TAVREL_KIND(OpenAIServerInfo)
  std::optional<std::string> api_base;
  std::optional<std::string> engine;       // deployment name
  std::optional<std::string> api_version;
  std::string api_type = "openai";         // "azure" or "openai"
  static void declare_fields(KindBuilder<OpenAIServerInfo>& k);
};

class OpenAI : public RecordBase<OpenAI, LLM> {
 public:
  TAVREL_KIND(OpenAI)
  OpenAI() {
    requires_api_key = "OPENAI_API_KEY";
    requires_write_log = true;
  }

  std::string model;
  std::shared_ptr<OpenAIServerInfo> openai_server_info;
  // The window of a model outside MAX_TOKENS_FOR_MODEL (a local server's
  // model, say); field "context_length".
  std::optional<std::int64_t> own_context_length;
  // Whether streamed requests ask for the server's token counts
  // (stream_options.include_usage); none: only on OpenAI's own API, since
  // some compatible servers refuse fields they do not know. Without them the
  // counts are our own, marked estimated.
  std::optional<bool> include_usage;
  static void declare_fields(KindBuilder<OpenAI>& k);

  std::string name() const override { return model; }
  // The table's entry of `model`; else `own_context_length`; else 4,096, with
  // one warning naming the model.
  std::int64_t context_length() const override;
  // Whether requests go to the chat-completions API under `model` itself:
  // OpenAI's chat models, a model given its own `context_length`, and a model
  // unknown to OpenAI's tokenizer served by another server (`api_base`).
  bool speaks_chat_under_own_name() const;
  bool asks_for_usage() const;

  // Keeps `api_key` (or, when none is given, the environment's
  // OPENAI_API_KEY) and the server settings for this object alone.
  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;

  std::int64_t count_tokens(std::string_view text) const override;
  RequestArgs default_args() const override;

 protected:
  // The chat-completions API for chat models, the text-completions API with
  // the prompt alone for the others; streamed chat goes to a chat model.
  std::shared_ptr<ModelTransport> transport() const override;
  void adapt_request(ModelRequest& request) const override;

 private:
  struct Connection;
  // Private state, never serialised: the key lives in memory only.
  std::shared_ptr<Connection> connection_;
  mutable bool warned_unknown_window_ = false;
};

}  // namespace tavrel
