#pragma once
// The model of the default configuration: OpenAI directly when the user has
// a key, the hosted proxy otherwise. The choice is made once, at start.

#include <memory>
#include <optional>
#include <string>

#include "libs/llm/llm.h"

namespace tavrel {

class MaybeProxyOpenAI : public RecordBase<MaybeProxyOpenAI, LLM> {
 public:
  TAVREL_KIND(MaybeProxyOpenAI)
  MaybeProxyOpenAI() {
    requires_api_key = "OPENAI_API_KEY";
    requires_write_log = true;
    requires_unique_id = true;
  }

  std::string model;
  std::shared_ptr<LLM> llm;  // the chosen model, set by start
  static void declare_fields(KindBuilder<MaybeProxyOpenAI>& k);

  // A blank or missing key chooses the proxy; any other an OpenAI model.
  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;

  std::string name() const override;
  std::int64_t context_length() const override;
  std::int64_t count_tokens(std::string_view text) const override;
  RequestArgs default_args() const override;

  boost::asio::awaitable<std::string> complete(std::string prompt, std::optional<ChatMessages> with_history,
                                               RequestArgs args) override;
  TextStreamPtr stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                RequestArgs args) override;
  ChatStreamPtr stream_chat(std::optional<ChatMessages> messages, RequestArgs args) override;

 private:
  LLM& chosen() const;
};

}  // namespace tavrel
