#pragma once
// The prompt of the model-driven code edit: what surrounds the code to edit,
// how much of the file fits the model's window, and the texts sent.
//
// These are plain functions of the file's text and the model's counting, so
// the step only wires them to the IDE and the SDK.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/chat.h"
#include "libs/llm/llm.h"

namespace tavrel {

// A range whose code has more tokens than this gets a larger completion budget
// and a notice in the step's description.
inline constexpr std::int64_t TOKENS_TO_BE_CONSIDERED_LARGE_RANGE = 1200;
// Tokens kept free besides the prompt and the completion.
inline constexpr std::int64_t BUFFER_FOR_FUNCTIONS = 400;

// The head of every edit prompt: instructions and a worked example.
extern const std::string EDIT_PROMPT_HEAD;
// Appended to the step's description for a large range.
extern const std::string LARGE_RANGE_NOTICE;

struct EditBudget {
  std::int64_t max_tokens = 0;  // the completion budget
  std::int64_t total = 0;       // the whole file, the prompt head, the request, the reserve and the budget
  bool large_range = false;
};

// The completion budget and the total the file's prefix and suffix are
// trimmed against, counted with `model`.
EditBudget edit_budget(const LLM& model, std::string_view contents, std::string_view full_file_contents,
                       std::string_view prompt_head, std::string_view user_input);

// Whether the edit should move to the larger gpt-3.5-turbo model.
bool wants_larger_model(const LLM& model, std::int64_t total);
// The model the edit moves to then, as a proxy-or-direct model
// (MaybeProxyOpenAI), so that it works with or without the user's key.
inline constexpr const char* LARGER_MODEL_NAME = "gpt-3.5-turbo-0613";

struct EditPromptParts {
  std::string file_prefix;
  std::string contents;  // the code to edit, blank lines at its edges moved out
  std::string file_suffix;
};

// Cuts the file around the whole-line range [start_line, end_line), dropping
// lines from the end of the file and then from its start while `total`
// exceeds the model's window, and moves the blank lines and line breaks at
// the edges of `contents` into the prefix and suffix.
EditPromptParts cut_prompt_parts(const LLM& model, std::int64_t total, std::string_view full_file_contents,
                                 std::int64_t start_line, std::int64_t end_line, std::string_view contents);

// The prompt for the (dedented) code to edit: the insertion prompt when the
// code is blank, else the head followed by the tagged blocks.
std::string compile_edit_prompt(std::string_view prompt_head, std::string_view file_prefix,
                                std::string_view contents, std::string_view file_suffix,
                                std::string_view user_input);

// The messages of the edit request: the chat context without its last two
// user or assistant messages, then the prompt as the user's message.
ChatMessages edit_messages(ChatMessages chat_context, std::string prompt, const std::string& user_input);

// The single message sent to a local GGML model instead.
ChatMessages ggml_edit_messages(std::string_view contents, const std::string& user_input);

// Whether `model` is a local GGML model (or a kind derived from it).
bool is_ggml_model(const LLM& model);

// The prompt asking for a summary of the change from `previous` to `updated`.
std::string edit_summary_prompt(std::string_view previous, std::string_view updated, std::string_view user_input);
// The prompt asking for a short title of the change.
std::string edit_title_prompt(std::string_view user_input);

}  // namespace tavrel
