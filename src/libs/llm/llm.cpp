/*
 * Supplies the base behaviour of a model: operations that fail until a back-end overrides them,
 * and the merging of request arguments. Back-ends call request_args(), which reaches their own
 * default_args() through virtual dispatch and lets the caller's values win.
 */
#include "libs/llm/llm.h"

#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

void LLM::declare_fields(KindBuilder<LLM>& k) {
  k.field(&LLM::requires_api_key, "requires_api_key");
  k.field(&LLM::requires_unique_id, "requires_unique_id");
  k.field(&LLM::requires_write_log, "requires_write_log");
  k.field(&LLM::system_message, "system_message");
}
TAVREL_DEFINE_KIND(LLM, "libs.llm")

namespace {
[[noreturn]] void not_implemented(const LLM& model, const char* operation) {
  throw NotImplementedError(model.kind().name + " does not implement " + operation);
}
}  // namespace

boost::asio::awaitable<void> LLM::start(StartOptions) {
  // The throw happens when the result is awaited, not at the call, because the co_return below
  // makes this a coroutine.
  not_implemented(*this, "start");
  co_return;
}

boost::asio::awaitable<void> LLM::stop() {
  not_implemented(*this, "stop");
  co_return;
}

boost::asio::awaitable<std::string> LLM::complete(std::string, std::optional<ChatMessages>, RequestArgs) {
  not_implemented(*this, "complete");
  co_return std::string();
}

// An ordinary function, so unlike complete() it throws at the call itself, before any stream
// exists.
TextStreamPtr LLM::stream_complete(std::string, std::optional<ChatMessages>, RequestArgs) {
  not_implemented(*this, "stream_complete");
}

ChatStreamPtr LLM::stream_chat(std::optional<ChatMessages>, RequestArgs) { not_implemented(*this, "stream_chat"); }

std::int64_t LLM::count_tokens(std::string_view) const { not_implemented(*this, "count_tokens"); }

RequestArgs LLM::default_args() const {
  RequestArgs args = DEFAULT_ARGS();
  args["model"] = name();
  return args;
}

RequestArgs LLM::request_args(const RequestArgs& overrides) const { return overlay_args(default_args(), overrides); }

RequestArgs overlay_args(RequestArgs base, const RequestArgs& overrides) {
  // A null override is stored like any other value and does not restore the default: max_tokens
  // 1024 overlaid by 256 gives 256, overlaid by null gives null.
  for (const auto& [key, value] : overrides) base.insert_or_assign(key, value);
  return base;
}

}  // namespace tavrel
