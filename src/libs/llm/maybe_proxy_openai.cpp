/*
 * Stands in for one of two models and forwards requests to it. start builds either a ProxyServer
 * or an OpenAI object, starts it and keeps it in llm, which the other methods share. Before that,
 * name, context_length and count_tokens answer from the model name alone, while default_args and
 * the request methods fail through chosen().
 */
#include "libs/llm/maybe_proxy_openai.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "libs/llm/openai.h"
#include "libs/llm/proxy_server.h"
#include "libs/llm/request_stream.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

void MaybeProxyOpenAI::declare_fields(KindBuilder<MaybeProxyOpenAI>& k) {
  k.field(&MaybeProxyOpenAI::model, "model").required();
  // Null until start has succeeded, hence nullable.
  k.field(&MaybeProxyOpenAI::llm, "llm").nullable();
}
TAVREL_DEFINE_KIND(MaybeProxyOpenAI, "libs.llm.maybe_proxy_openai")

boost::asio::awaitable<void> MaybeProxyOpenAI::start(StartOptions options) {
  // An empty key counts as blank too, because all_of is true for an empty range. The cast matters:
  // isspace is undefined for negative char values.
  const bool blank = !options.api_key || std::all_of(options.api_key->begin(), options.api_key->end(), [](char c) {
                       return std::isspace(static_cast<unsigned char>(c));
                     });
  std::shared_ptr<LLM> inner;
  if (blank) {
    auto proxy = std::make_shared<ProxyServer>();
    proxy->model = model;
    proxy->system_message = system_message;
    inner = proxy;
  } else {
    auto openai = std::make_shared<OpenAI>();
    openai->model = model;
    openai->system_message = system_message;
    inner = openai;
  }
  co_await inner->start(std::move(options));
  // Assigned only after the inner start has finished. If that throws, llm keeps its former value,
  // so a half-started model is never used.
  llm = std::move(inner);
}

LLM& MaybeProxyOpenAI::chosen() const {
  if (!llm) throw std::logic_error("The model \"" + model + "\" is used before it was started");
  return *llm;
}

boost::asio::awaitable<void> MaybeProxyOpenAI::stop() {
  if (llm) co_await llm->stop();
}

// Both choices name, measure and count as `model` does, so these need no
// choice yet; requests do.
std::string MaybeProxyOpenAI::name() const { return llm ? llm->name() : model; }
std::int64_t MaybeProxyOpenAI::context_length() const {
  // Before start, a model outside the table makes this throw std::invalid_argument.
  return llm ? llm->context_length() : max_tokens_for_model(model);
}
std::int64_t MaybeProxyOpenAI::count_tokens(std::string_view text) const {
  return llm ? llm->count_tokens(text) : tavrel::count_tokens(model, text);
}
RequestArgs MaybeProxyOpenAI::default_args() const { return chosen().default_args(); }

boost::asio::awaitable<std::string> MaybeProxyOpenAI::complete(std::string prompt,
                                                               std::optional<ChatMessages> with_history,
                                                               RequestArgs args) {
  // Called just for its check: it throws std::logic_error when start has not run, before the null
  // pointer could be used.
  chosen();
  std::shared_ptr<LLM> inner = llm;  // the chosen model outlives the call
  co_return co_await inner->complete(std::move(prompt), std::move(with_history), std::move(args));
}

TextStreamPtr MaybeProxyOpenAI::stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                                RequestArgs args) {
  try {
    return chosen().stream_complete(std::move(prompt), std::move(with_history), std::move(args));
  } catch (...) {
    // A failure to start the request is handed over inside the stream, so callers meet errors in
    // one place, not also at the call itself.
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
}

ChatStreamPtr MaybeProxyOpenAI::stream_chat(std::optional<ChatMessages> messages, RequestArgs args) {
  try {
    return chosen().stream_chat(std::move(messages), std::move(args));
  } catch (...) {
    return std::make_unique<FailedStream<ChatDelta>>(std::current_exception());
  }
}

}  // namespace tavrel
