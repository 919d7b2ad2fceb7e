#pragma once
// Token counting with OpenAI's encodings, and the compilation of chat
// messages into a request that fits a model's context window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/records/chat.h"
#include "libs/util/tokens/bpe.h"

namespace tavrel {

// Model names whose tokens are counted with another model's encoding.
inline constexpr std::pair<std::string_view, std::string_view> aliases[] = {
    {"ggml", "gpt-3.5-turbo"},
    {"claude-2", "gpt-3.5-turbo"},
};

inline constexpr std::int64_t DEFAULT_MAX_TOKENS = 2048;
// Reserved on top of the completion budget and the function schemas.
inline constexpr std::int64_t TOKEN_BUFFER_FOR_SAFETY = 100;
// Overhead of a whole message.
inline constexpr std::int64_t TOKENS_PER_MESSAGE = 4;

// The base of every model's request arguments, a fresh copy each time:
// max_tokens, temperature, top_p, frequency_penalty, presence_penalty.
boost::json::object DEFAULT_ARGS();

// The encoding for a model name: through `aliases`, then as OpenAI's
// tokenizer chooses, and gpt-3.5-turbo's encoding for names it does not know.
const BpeEncoding& encoding_for_model(std::string_view model_name);

// Tokens of `text` (none: 0); special-token spellings count as plain text.
std::int64_t count_tokens(std::string_view model_name, std::optional<std::string_view> text);

// count_tokens of the content plus TOKENS_PER_MESSAGE.
std::int64_t count_chat_message_tokens(std::string_view model_name, const ChatMessage& message);

// The prompt cut from the front to context_length - tokens_for_completion
// tokens (empty when that is not positive). A cut inside a character gives
// U+FFFD.
std::string prune_raw_prompt_from_top(std::string_view model_name, std::int64_t context_length,
                                      const std::string& prompt, std::int64_t tokens_for_completion);

// Shrinks the history in place until its tokens plus tokens_for_completion
// fit context_length: summarises older messages (the five newest last), drops
// the oldest, and at last cuts the one remaining message. Returns `messages`.
ChatMessages& prune_chat_history(std::string_view model_name, ChatMessages& messages, std::int64_t context_length,
                                 std::int64_t tokens_for_completion);

// The request messages for a chat: copies of `msgs`, then the prompt as a user
// message, the rendered system message before the last message, shrunk to
// leave max_tokens (plus the function schemas and a safety buffer) free.
// `msgs` and its messages are left untouched.
std::vector<boost::json::object> compile_chat_messages(std::string_view model_name, const ChatMessages* msgs,
                                                       std::int64_t context_length, std::int64_t max_tokens,
                                                       const std::optional<std::string>& prompt = std::nullopt,
                                                       const std::optional<boost::json::array>& functions = std::nullopt,
                                                       const std::optional<std::string>& system_message = std::nullopt);

// The text form written into step logs: "<Role>\ncontent\n\n" per message.
std::string format_chat_messages(const std::vector<boost::json::object>& messages);

}  // namespace tavrel
