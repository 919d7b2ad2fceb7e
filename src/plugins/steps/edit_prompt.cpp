/*
 * Builds the texts sent to a model for a code edit and fits the surrounding file into its context
 * window. The total from edit_budget is what wants_larger_model tests and what cut_prompt_parts
 * trims the file by; the parts it returns are the input of compile_edit_prompt, whose result
 * edit_messages puts behind the chat history. ggml_edit_messages takes a shorter way, with just
 * the code and the request. The functions keep no state between calls, and token counts come from
 * the model passed in, so a change of model calls for a new budget.
 */
#include "plugins/steps/edit_prompt.h"

#include <algorithm>
#include <vector>

#include "libs/llm/ggml.h"
#include "libs/util/diff/diff_ndiff.h"
#include "libs/util/text/strings.h"
#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"
#include "libs/util/tokens/count_tokens.h"
#include "plugins/steps/dedent.h"

namespace tavrel {

// The doubled braces are sent doubled, as the model has always seen them.
const std::string EDIT_PROMPT_HEAD =
    "Take the file prefix and suffix into account, but only rewrite the code_to_edit as specified in the "
    "user_request. The code you write in modified_code_to_edit will replace the code between the code_to_edit "
    "tags. Do NOT preface your answer or write anything other than code. The </modified_code_to_edit> tag "
    "should be written to indicate the end of the modified code section. Do not ever use nested tags.\n"
    "\n"
    "Example:\n"
    "\n"
    "<file_prefix>\n"
    "class Database:\n"
    "    def __init__(self):\n"
    "        self._data = {{}}\n"
    "\n"
    "    def get(self, key):\n"
    "        return self._data[key]\n"
    "\n"
    "</file_prefix>\n"
    "<code_to_edit>\n"
    "    def set(self, key, value):\n"
    "        self._data[key] = value\n"
    "</code_to_edit>\n"
    "<file_suffix>\n"
    "\n"
    "    def clear_all():\n"
    "        self._data = {{}}\n"
    "</file_suffix>\n"
    "<user_request>\n"
    "Raise an error if the key already exists.\n"
    "</user_request>\n"
    "<modified_code_to_edit>\n"
    "    def set(self, key, value):\n"
    "        if key in self._data:\n"
    "            raise KeyError(f\"Key {{key}} already exists\")\n"
    "        self._data[key] = value\n"
    "</modified_code_to_edit>\n"
    "\n"
    "Main task:\n";

const std::string LARGE_RANGE_NOTICE =
    "**It looks like you've selected a large range to edit, which may take a while to complete. If you'd like to "
    "cancel, click the 'X' button above. If you highlight a more specific range, Tavrel will only edit within "
    "it.**";

// The whole file already includes the code to edit, so `contents` is counted just to choose the
// completion budget. With a 4096-token window, a short range and 1000 tokens of file, head and
// request, the total is 1000 + 400 + 2048 = 3448.
EditBudget edit_budget(const LLM& model, std::string_view contents, std::string_view full_file_contents,
                       std::string_view prompt_head, std::string_view user_input) {
  EditBudget b;
  b.max_tokens = model.context_length() / 2;
  const std::int64_t code_tokens = model.count_tokens(contents);
  // The test is strict: 1200 tokens still get half the window, while 1201 get 1201 * 5 / 2 = 3002,
  // provided DEFAULT_MAX_TOKENS is not lower.
  if (code_tokens > TOKENS_TO_BE_CONSIDERED_LARGE_RANGE) {
    b.large_range = true;
    // Integer arithmetic for x 2.5 without a fraction.
    b.max_tokens = std::min(code_tokens, DEFAULT_MAX_TOKENS) * 5 / 2;
  }
  // Joined and counted once, because token counts of separate pieces need not add up to the count
  // of the joined text.
  std::string whole;
  whole.reserve(full_file_contents.size() + prompt_head.size() + user_input.size());
  whole.append(full_file_contents).append(prompt_head).append(user_input);
  b.total = model.count_tokens(whole) + BUFFER_FOR_FUNCTIONS + b.max_tokens;
  return b;
}

// The name must match exactly, so a model already named LARGER_MODEL_NAME does not ask to move
// again. A total equal to the window still fits.
bool wants_larger_model(const LLM& model, std::int64_t total) {
  return model.name() == "gpt-3.5-turbo" && total > model.context_length();
}

EditPromptParts cut_prompt_parts(const LLM& model, std::int64_t total, std::string_view full_file_contents,
                                 std::int64_t start_line, std::int64_t end_line, std::string_view contents) {
  const std::vector<std::string_view> lines = split_lf(full_file_contents);
  const auto n = static_cast<std::int64_t>(lines.size());
  // Out-of-range line numbers are tolerated: `s` is held within 0..n, and a `t` past the end
  // yields an empty suffix because join_lines stops at n.
  const std::int64_t s = std::clamp<std::int64_t>(start_line, 0, n);
  const std::int64_t t = std::max<std::int64_t>(end_line, s);
  const std::int64_t window = model.context_length();
  std::int64_t p = 0;
  std::int64_t q = n - 1;

  if (total > window) {
    // Drops the lines farthest below the range first and stops at `t`, so the line right after the
    // range is kept. The break needs a total strictly below the window: with a window of 4096,
    // going from 4100 to 4096 drops one more line if there is one.
    while (q > t) {
      total -= model.count_tokens(lines[static_cast<std::size_t>(q)]);
      --q;
      if (total < window) break;
    }
  }
  // Reached with the total still too high once the suffix has given up what it can. The prefix
  // then loses lines from the top of the file, keeping those nearest the range.
  if (total > window) {
    while (p < s) {
      total -= model.count_tokens(lines[static_cast<std::size_t>(p)]);
      ++p;
      if (total < window) break;
    }
  }

  // Puts a break between lines but none after the last. An empty span such as 0..-1, for a range
  // at the top of the file, gives an empty string.
  auto join_lines = [&](std::int64_t from, std::int64_t to) {  // lines from..to, both included
    std::string out;
    for (std::int64_t i = from; i <= to && i < n; ++i) {
      if (i > from) out.push_back('\n');
      out.append(lines[static_cast<std::size_t>(i)]);
    }
    return out;
  };
  EditPromptParts parts;
  parts.file_prefix = join_lines(p, s - 1);
  parts.file_suffix = join_lines(t, q);

  std::string_view code = contents;
  if (!code.empty()) {
    // Keeping the line ends means the pieces add up to the code, so their sizes serve as byte
    // offsets below. With prefix "a" and contents "\n  x\n\n", the prefix becomes "a\n", the code
    // "  x", and "\n\n" goes in front of the suffix. If all lines are blank, they go to the prefix
    // and the code ends up empty.
    const std::vector<std::string_view> code_lines = split_lines_keepends(code);
    std::size_t first = 0;
    std::size_t last = code_lines.size();
    while (first < last && is_blank_utf8(code_lines[first])) parts.file_prefix.append(code_lines[first++]);
    while (last > first && is_blank_utf8(code_lines[last - 1])) --last;
    std::string front;  // goes in front of the suffix
    for (std::size_t i = last; i < code_lines.size(); ++i) front.append(code_lines[i]);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < first; ++i) begin += code_lines[i].size();
    std::size_t end = begin;
    for (std::size_t i = first; i < last; ++i) end += code_lines[i].size();
    code = code.substr(begin, end - begin);
    while (!code.empty() && code.front() == '\n') {
      parts.file_prefix.push_back('\n');
      code.remove_prefix(1);
    }
    // The break that ends the last code line comes before the blank lines already held in `front`,
    // hence the insertion at its beginning.
    while (!code.empty() && code.back() == '\n') {
      front.insert(0, 1, '\n');
      code.remove_suffix(1);
    }
    parts.file_suffix.insert(0, front);
  }
  parts.contents = std::string(code);
  return parts;
}

// Blank code means there is nothing to rewrite, so the model is asked for an insertion and
// `prompt_head` is not used. That form keeps its prefix and suffix tags even when they enclose
// nothing; the rewriting form leaves out a blank prefix or suffix block.
std::string compile_edit_prompt(std::string_view prompt_head, std::string_view file_prefix,
                                std::string_view contents, std::string_view file_suffix,
                                std::string_view user_input) {
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out.append(part);
    return out;
  };
  if (is_blank_utf8(contents)) {
    return dedent(cat({"<file_prefix>\n", file_prefix, "\n</file_prefix>\n<insertion_code_here>\n<file_suffix>\n",
                       file_suffix, "\n</file_suffix>\n<user_request>\n", user_input,
                       "\n</user_request>\n\nPlease output the code to be inserted at the cursor in order to fulfill "
                       "the user_request. Do NOT preface your answer or write anything other than code. You should "
                       "not write any tags, just the code. Make sure to correctly indent the code:"}));
  }
  std::string prompt(prompt_head);
  if (!is_blank_utf8(file_prefix)) prompt += dedent(cat({"\n<file_prefix>\n", file_prefix, "\n</file_prefix>"}));
  prompt += dedent(cat({"\n<code_to_edit>\n", contents, "\n</code_to_edit>"}));
  if (!is_blank_utf8(file_suffix)) prompt += dedent(cat({"\n<file_suffix>\n", file_suffix, "\n</file_suffix>"}));
  // The last tag is left open so that the answer starts with the code itself; the closing tag is
  // what is_end_line looks for in the stream.
  prompt += dedent(cat({"\n<user_request>\n", user_input, "\n</user_request>\n<modified_code_to_edit>\n"}));
  return prompt;
}

ChatMessages edit_messages(ChatMessages chat_context, std::string prompt, const std::string& user_input) {
  int removed = 0;
  // Walking backwards makes erasing harmless to the index, since only messages already visited
  // shift. Other roles are passed over and stay: system, user, assistant, system loses the middle
  // two. A shorter history just loses what it has.
  for (std::size_t i = chat_context.size(); i-- > 0 && removed < 2;) {
    if (chat_context[i].role == "user" || chat_context[i].role == "assistant") {
      chat_context.erase(chat_context.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    }
  }
  chat_context.emplace_back("user", std::move(prompt), user_input);
  return chat_context;
}

// Ends inside an open code fence, so the model's natural continuation is the edited code.
ChatMessages ggml_edit_messages(std::string_view contents, const std::string& user_input) {
  std::string content = "```\n";
  content.append(contents)
      .append("\n```\n\nUser request: \"")
      .append(user_input)
      .append("\"\n\nThis is the code after changing to perfectly comply with the user request. It does not include "
              "any placeholder code, only real implementations:\n\n```\n");
  return {ChatMessage("user", std::move(content), user_input)};
}

bool is_ggml_model(const LLM& model) {
  return model.kind().is_subkind_of(GGML::kind_info());
}

// The diff works on whole lines of both texts. An indent is put in front of the first diff line
// alone, as join adds just a break between the others.
std::string edit_summary_prompt(std::string_view previous, std::string_view updated, std::string_view user_input) {
  const std::vector<std::string> changes = ndiff(split_lines(previous), split_lines(updated));
  const std::string indent(16, ' ');
  std::string text;
  text.append(indent).append("Diff summary: \"").append(user_input).append("\"\n\n");
  text.append(indent).append("```diff\n");
  text.append(indent).append(join(changes, "\n")).append("\n");
  text.append(indent).append("```\n\n");
  text.append(indent).append(
      "Please give brief a description of the changes made above using markdown bullet points. Be concise:");
  return dedent(text);
}

// Needs the request and not the code, so a title can be asked for before the edit is finished.
std::string edit_title_prompt(std::string_view user_input) {
  std::string text = "Write a very short title to describe this requested change (no quotes): '";
  text.append(user_input).append("'. This is the title:");
  return text;
}

}  // namespace tavrel
