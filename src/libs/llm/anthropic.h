#pragma once
// The model that talks to Anthropic's Messages API with the user's own key.
//
// The request is the base's compiled message list reshaped for the API (the
// system text apart, one role per turn, no empty turn), with prompt-cache
// markers on the part that stays the same from one turn to the next. The
// streamed reply becomes the same deltas as OpenAI's, its thinking and tool
// use in the keys llm.h names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "libs/llm/llm.h"

namespace tavrel {

// Context windows of Anthropic's model families, by the start of the name.
const std::vector<std::pair<std::string, std::int64_t>>& ANTHROPIC_CONTEXT_WINDOWS();

// The Messages API's body for a request compiled by the base: "system",
// "messages", "tools", the sampling settings it takes, cache markers. Pure,
// so that the shape is tested without a server.
boost::json::object anthropic_messages_body(const std::vector<boost::json::object>& compiled, const RequestArgs& args,
                                            std::int64_t thinking_budget);

class Anthropic : public RecordBase<Anthropic, LLM> {
 public:
  TAVREL_KIND(Anthropic)
  Anthropic() {
    requires_api_key = "ANTHROPIC_API_KEY";
    requires_write_log = true;
  }

  std::string model;
  // The key when config.py gives one; never written to a file.
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;   // default https://api.anthropic.com
  std::optional<std::int64_t> max_tokens;
  // The window of a model outside ANTHROPIC_CONTEXT_WINDOWS; field "context_length".
  std::optional<std::int64_t> own_context_length;
  // Tokens the model may think before it answers; none: no thinking.
  std::optional<std::int64_t> thinking_budget;
  static void declare_fields(KindBuilder<Anthropic>& k);

  std::string name() const override { return model; }
  // The window in the tokens count_tokens counts: the API's window shrunk by
  // the margin between our count and Anthropic's.
  std::int64_t context_length() const override;
  // Counted with cl100k_base; Anthropic's tokenizer gives more tokens for the
  // same text, which context_length allows for.
  std::int64_t count_tokens(std::string_view text) const override;
  RequestArgs default_args() const override;

  // The key: config.py's `api_key`, else the IDE's secret, else the
  // environment's ANTHROPIC_API_KEY.
  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;

  // The margin context_length allows for, corrected by each reply's counts.
  double token_ratio() const;

  // What start opened: the HTTP client, the address and the key.
  struct Connection;

 protected:
  std::shared_ptr<ModelTransport> transport() const override;
  void adapt_request(ModelRequest& request) const override;

 private:
  std::shared_ptr<Connection> connection_;
  mutable bool warned_unknown_window_ = false;
};

}  // namespace tavrel
