/*
 * Counts tokens with the encoding chosen for a model name and uses those counts to shrink prompts
 * and chat histories to a context window. compile_chat_messages copies the history, adds the
 * prompt and system message, and has prune_chat_history shorten that copy before it is turned into
 * JSON objects. Pruning keeps a running total in step with each edit instead of recounting the
 * whole history. format_chat_messages works apart from this, turning finished request objects into
 * readable text.
 */
#include "libs/util/tokens/count_tokens.h"

#include <algorithm>

#include <cctype>

#include "libs/util/tokens/bpe_registry.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/templating/templating.h"

namespace tavrel {

boost::json::object DEFAULT_ARGS() {
  return boost::json::object{
      {"max_tokens", DEFAULT_MAX_TOKENS}, {"temperature", 0.5},     {"top_p", 1},
      {"frequency_penalty", 0},           {"presence_penalty", 0},
  };
}

// An alias must match the whole name and is followed once: "claude-2" becomes "gpt-3.5-turbo" and
// is then looked up. Reassigning the view leaves nothing dangling, as the alias targets are string
// literals.
const BpeEncoding& encoding_for_model(std::string_view model_name) {
  for (const auto& [alias, target] : aliases) {
    if (model_name == alias) {
      model_name = target;
      break;
    }
  }
  std::optional<std::string> name = encoding_name_for_model(model_name);
  // The dereference below relies on this fallback name being known to the registry.
  if (!name) name = encoding_name_for_model("gpt-3.5-turbo");
  return get_encoding(*name);
}

std::int64_t count_tokens(std::string_view model_name, std::optional<std::string_view> text) {
  // Returns before any encoding is looked up, so missing or empty text never triggers a load.
  if (!text || text->empty()) return 0;
  return static_cast<std::int64_t>(encoding_for_model(model_name).count(*text));
}

std::int64_t count_chat_message_tokens(std::string_view model_name, const ChatMessage& message) {
  // A message without content still costs TOKENS_PER_MESSAGE, that is 4.
  return count_tokens(model_name, message.content) + TOKENS_PER_MESSAGE;
}

std::string prune_raw_prompt_from_top(std::string_view model_name, std::int64_t context_length,
                                      const std::string& prompt, std::int64_t tokens_for_completion) {
  std::int64_t budget = context_length - tokens_for_completion;
  const BpeEncoding& encoding = encoding_for_model(model_name);
  std::vector<Rank> tokens = encoding.encode(prompt);
  if (static_cast<std::int64_t>(tokens.size()) <= budget) return prompt;
  // Must come before the cast below, where a negative budget would wrap to a huge unsigned value.
  if (budget <= 0) return "";
  // Keeps the last `budget` tokens: with 120 tokens and a budget of 100, decoding starts at index
  // 20.
  return utf8_with_replacements(encoding.decode_bytes(tokens, tokens.size() - static_cast<std::size_t>(budget)));
}

namespace {

// Replaces the content by the summary, keeping `total` in step.
void summarise(std::string_view model_name, ChatMessage& message, std::int64_t& total) {
  // The old content has to be counted before it is overwritten; the per-message overhead stays the
  // same.
  total -= count_tokens(model_name, message.content);
  total += count_tokens(model_name, message.summary);
  message.content = message.summary;
}

}  // namespace

ChatMessages& prune_chat_history(std::string_view model_name, ChatMessages& messages, std::int64_t context_length,
                                 std::int64_t tokens_for_completion) {
  // Signed on purpose: with 3 messages n() - 5 is -2 and the loop below does not run, where an
  // unsigned size would wrap.
  auto n = [&] { return static_cast<std::int64_t>(messages.size()); };
  std::int64_t total = tokens_for_completion;
  for (const auto& m : messages) total += count_chat_message_tokens(model_name, m);

  // Summarise the older messages, oldest first; the five newest stay whole.
  for (std::int64_t i = 0; total > context_length && i < n() - 5; ++i) summarise(model_name, messages[i], total);

  // Drop the oldest. Their per-message overhead stays counted, as a margin.
  while (n() > 5 && total > context_length) {
    // Subtract first, since erasing destroys the message being counted.
    total -= count_tokens(model_name, messages.front().content);
    messages.erase(messages.begin());
  }

  // Summarise all but the newest.
  for (std::int64_t i = 0; total > context_length && n() > 0 && i < n() - 1; ++i)
    summarise(model_name, messages[i], total);

  // Drop all but the newest.
  while (total > context_length && n() > 1) {
    total -= count_tokens(model_name, messages.front().content);
    messages.erase(messages.begin());
  }

  // Cut the newest from the front. A message without content has nothing to cut.
  if (total > context_length && n() > 0 && messages.front().content) {
    // The prompt is counted afresh here, so overhead still in `total` from dropped messages does
    // not shorten the content.
    messages.front().content =
        prune_raw_prompt_from_top(model_name, context_length, *messages.front().content, tokens_for_completion);
  }
  return messages;
}

std::vector<boost::json::object> compile_chat_messages(std::string_view model_name, const ChatMessages* msgs,
                                                       std::int64_t context_length, std::int64_t max_tokens,
                                                       const std::optional<std::string>& prompt,
                                                       const std::optional<boost::json::array>& functions,
                                                       const std::optional<std::string>& system_message) {
  ChatMessages messages = msgs ? *msgs : ChatMessages{};
  if (prompt) messages.emplace_back("user", *prompt, *prompt);
  if (system_message) {
    std::string rendered = render_templated_string(*system_message);
    // Second to last, because pruning drops from the front: [u1, a1, prompt] becomes [u1, a1,
    // system, prompt], so the system message outlives the older turns.
    auto at = messages.empty() ? messages.end() : messages.end() - 1;
    messages.insert(at, ChatMessage("system", rendered, rendered));
  }

  std::int64_t function_tokens = 0;
  if (functions) {
    for (const auto& schema : *functions) function_tokens += count_tokens(model_name, to_json_text(schema));
  }

  // Everything reserved is passed as one sum: 300 schema tokens, max_tokens 2048 and the buffer of
  // 100 make 2448, leaving 5744 of an 8192 context for messages.
  prune_chat_history(model_name, messages, context_length, function_tokens + max_tokens + TOKEN_BUFFER_FOR_SAFETY);

  std::vector<boost::json::object> out;
  out.reserve(messages.size());
  // A tool's result whose call turn was dropped to fit would be refused by
  // the API (a "tool" message must answer a call before it): it goes too.
  std::vector<std::string> calls_kept;
  for (const auto& m : messages) {
    // Ids are gathered while walking in order, so a call that comes only after its result does not
    // count.
    for (const ToolCall& call : m._tool_calls) calls_kept.push_back(call.id);
    if (m._tool_call_id &&
        std::find(calls_kept.begin(), calls_kept.end(), *m._tool_call_id) == calls_kept.end())
      continue;
    out.push_back(m.to_dict(functions.has_value()));
  }

  // The system message goes first when it survived the shrinking.
  if (system_message && out.size() >= 2) {
    const auto* role = out[out.size() - 2].if_contains("role");
    if (role && role->is_string() && role->get_string() == "system") {
      // Moved out before the erase, as both erase and insert shift the elements.
      boost::json::object system = std::move(out[out.size() - 2]);
      out.erase(out.end() - 2);
      out.insert(out.begin(), std::move(system));
    }
  }
  return out;
}

std::string format_chat_messages(const std::vector<boost::json::object>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string role;
    if (const auto* r = m.if_contains("role"); r && r->is_string()) role = std::string(r->get_string());
    for (std::size_t i = 0; i < role.size(); ++i) {
      // std::toupper and std::tolower are undefined for negative values, which a plain char may
      // hold.
      auto c = static_cast<unsigned char>(role[i]);
      role[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    std::string content;
    // Null or otherwise non-string content is written as an empty body under its role line.
    if (const auto* c = m.if_contains("content"); c && c->is_string()) content = std::string(c->get_string());
    out += "<" + role + ">\n" + content + "\n\n";
  }
  return out;
}

}  // namespace tavrel
