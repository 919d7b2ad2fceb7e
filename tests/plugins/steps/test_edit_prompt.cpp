#include "plugins/steps/edit_prompt.h"

#include <gtest/gtest.h>

#include "support/scripted_llm.h"

namespace tavrel {
namespace {

// One token per byte, so budgets and trimming are easy to follow.
class ByteCountingLLM : public ScriptedLLM {
 public:
  explicit ByteCountingLLM(std::int64_t window, std::string name = "gpt-4") {
    max_context_length = window;
    model = std::move(name);
  }
  // Since a token is a byte, the expected budgets can be worked out from string lengths alone.
  std::int64_t count_tokens(std::string_view text) const override { return static_cast<std::int64_t>(text.size()); }
};

TEST(EditBudget, CompletionBudgetGrowsForLargeRanges) {
  const ByteCountingLLM model(4096);
  struct Case {
    std::size_t code_tokens;
    std::int64_t max_tokens;
    bool large;
  };
  // Up to 1200 code tokens the completion budget stays at 2048. At 1201 the range counts as large
  // and gets 2.5 times its size, 3002.5 rounded down to 3002. For 3000 the same factor would give
  // 7500, but the budget stops at 5120.
  const Case cases[] = {{1200, 2048, false}, {1201, 3002, true}, {3000, 5120, true}, {0, 2048, false}};
  for (const Case& c : cases) {
    const std::string code(c.code_tokens, 'x');
    const EditBudget b = edit_budget(model, code, "file", "head", "request");
    EXPECT_EQ(b.max_tokens, c.max_tokens) << c.code_tokens;
    EXPECT_EQ(b.large_range, c.large) << c.code_tokens;
    // The 4, 4 and 7 are the lengths of "file", "head" and "request". The code gets no term of its
    // own, however long it is; it counts only through max_tokens.
    EXPECT_EQ(b.total, 4 + 4 + 7 + BUFFER_FOR_FUNCTIONS + c.max_tokens) << c.code_tokens;
  }
}

// Both conditions are needed: a total of exactly 4096 still fits the window, and a model with
// another name is kept even at 9000.
TEST(EditBudget, LargerModelOnlyForGpt35OverItsWindow) {
  EXPECT_TRUE(wants_larger_model(ByteCountingLLM(4096, "gpt-3.5-turbo"), 4097));
  EXPECT_FALSE(wants_larger_model(ByteCountingLLM(4096, "gpt-3.5-turbo"), 4096));
  EXPECT_FALSE(wants_larger_model(ByteCountingLLM(4096, "gpt-4"), 9000));
}

// Gives l0 to l9 without a newline after the last line, so each line's text is 2 bytes.
std::string ten_lines() {
  std::string file;
  for (int i = 0; i < 10; ++i) file += "l" + std::to_string(i) + (i < 9 ? "\n" : "");
  return file;
}

// Text is dropped by whole lines until the excess over the window is covered. At 1011 the excess
// is 11: l9 back to l6 give 8 bytes, l5 must stay, and l0 and l1 give the remaining 3 and one
// more. At 5000 the whole prefix goes and l5 is still kept, although that cannot be enough.
TEST(CutPromptParts, TrimsSuffixFromTheEndThenPrefixFromTheStart) {
  // Lines 3 and 4 are edited: the whole-line range (3, 0)-(5, 0).
  const ByteCountingLLM model(1000);
  const std::string file = ten_lines();
  struct Case {
    std::int64_t total;
    std::string prefix, suffix;
  };
  const Case cases[] = {
      {1000, "l0\nl1\nl2", "\nl5\nl6\nl7\nl8\nl9"},  // equal to the window: nothing dropped
      {1001, "l0\nl1\nl2", "\nl5\nl6\nl7\nl8"},      // one over: the last line goes
      {1011, "l2", "\nl5"},                          // the suffix keeps the line after the range
      {5000, "", "\nl5"},
  };
  for (const Case& c : cases) {
    const EditPromptParts parts = cut_prompt_parts(model, c.total, file, 3, 5, "l3\nl4\n");
    EXPECT_EQ(parts.file_prefix, c.prefix) << c.total;
    EXPECT_EQ(parts.contents, "l3\nl4") << c.total;
    EXPECT_EQ(parts.file_suffix, c.suffix) << c.total;
  }
}

// Only whole blank lines move out at the top, so the indentation of the first real line stays with
// the code. At the bottom everything from the newline after the last real line goes to the suffix.
// A carriage return is not treated as blank here: "x\r\n" keeps its "\r" in the code.
TEST(CutPromptParts, BlankEdgesOfTheRangeMoveOutOfTheCode) {
  const ByteCountingLLM model(1000);
  struct Case {
    std::string contents, code, prefix_end, suffix_start;
  };
  const Case cases[] = {
      {"\n\n  x = 1\n", "  x = 1", "\n\n", "\n"},
      {"  \n\tx\n \n\n", "\tx", "  \n", "\n \n\n"},
      {"x\r\n", "x\r", "", "\n"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string file = "a\n" + c.contents + "z";
    // A total of 0 is below any window, so nothing is trimmed and only the moving of blank edges
    // shows.
    const EditPromptParts parts = cut_prompt_parts(model, 0, file, 1, 1 + 1, c.contents);
    EXPECT_EQ(parts.contents, c.code) << c.contents;
    EXPECT_EQ(parts.file_prefix, "a" + c.prefix_end) << c.contents;
    // Only the beginning is compared, because the remaining lines of the file follow the moved
    // whitespace.
    EXPECT_TRUE(parts.file_suffix.starts_with(c.suffix_start)) << c.contents;
  }
}

TEST(CutPromptParts, RangeAtTheEdgesOfTheFile) {
  const ByteCountingLLM model(1000);
  const EditPromptParts first = cut_prompt_parts(model, 0, "a\nb\nc", 0, 1, "a\n");
  EXPECT_EQ(first.file_prefix, "");
  EXPECT_EQ(first.file_suffix, "\nb\nc");
  const EditPromptParts whole = cut_prompt_parts(model, 0, "a\nb", 0, 2, "a\nb");
  EXPECT_EQ(whole.file_prefix, "");
  EXPECT_EQ(whole.contents, "a\nb");
  EXPECT_EQ(whole.file_suffix, "");
}

// Code of spaces alone selects the insertion form, which leaves out the head although it is passed
// in. The whitespace-only line in the prefix arrives empty, and the suffix keeps its leading
// newline, hence the blank line after its opening tag.
TEST(CompileEditPrompt, InsertionPromptForBlankCode) {
  const std::string prompt = compile_edit_prompt(EDIT_PROMPT_HEAD, "def f():\n    \n", "  ", "\nx = 1", "add g");
  EXPECT_EQ(prompt,
            "<file_prefix>\ndef f():\n\n\n</file_prefix>\n<insertion_code_here>\n<file_suffix>\n\nx = 1\n"
            "</file_suffix>\n<user_request>\nadd g\n</user_request>\n\n"
            "Please output the code to be inserted at the cursor in order to fulfill the user_request. Do NOT "
            "preface your answer or write anything other than code. You should not write any tags, just the code. "
            "Make sure to correctly indent the code:");
}

TEST(CompileEditPrompt, EditPromptBlocks) {
  const std::string prompt = compile_edit_prompt(EDIT_PROMPT_HEAD, "import os", "x = 1", "print(x)", "make it 2");
  // The prompt ends inside an opened modified_code_to_edit tag, so that the model continues with
  // the code itself.
  EXPECT_EQ(prompt, EDIT_PROMPT_HEAD +
                        "\n<file_prefix>\nimport os\n</file_prefix>\n<code_to_edit>\nx = 1\n</code_to_edit>\n"
                        "<file_suffix>\nprint(x)\n</file_suffix>\n<user_request>\nmake it 2\n</user_request>\n"
                        "<modified_code_to_edit>\n");
  // A blank prefix or suffix leaves its block out; the code block stays.
  const std::string bare = compile_edit_prompt(EDIT_PROMPT_HEAD, " \n\t", "x = 1", "", "r");
  EXPECT_EQ(bare, EDIT_PROMPT_HEAD +
                      "\n<code_to_edit>\nx = 1\n</code_to_edit>\n<user_request>\nr\n</user_request>\n"
                      "<modified_code_to_edit>\n");
  // The worked example's doubled braces reach the model doubled.
  EXPECT_NE(prompt.find("self._data = {{}}"), std::string::npos);
  // The head is plain text, not a format string; running it through a formatter would halve these
  // braces.
  EXPECT_NE(prompt.find("raise KeyError(f\"Key {{key}} already exists\")"), std::string::npos);
  EXPECT_TRUE(EDIT_PROMPT_HEAD.ends_with("</modified_code_to_edit>\n\nMain task:\n"));
}

// Counting from the end, u2 and a are the two that go. The function message between them is
// skipped over and kept, so system, u1 and f remain, and the compiled prompt makes four.
TEST(EditMessages, DropsTheLastTwoUserOrAssistantMessages) {
  const ChatMessages context = {ChatMessage("system", "s", "s"), ChatMessage("user", "u1", "u1"),
                                ChatMessage("assistant", "a", "a"), ChatMessage("function", "f", "f"),
                                ChatMessage("user", "u2", "u2")};
  const ChatMessages messages = edit_messages(context, "PROMPT", "request");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[1].content, "u1");
  EXPECT_EQ(messages[2].role, "function");
  EXPECT_EQ(messages[3].role, "user");
  EXPECT_EQ(messages[3].content, "PROMPT");
  // The summary holds the short request and not the long prompt.
  EXPECT_EQ(messages[3].summary, "request");
  // With an empty context there is nothing to drop, and the prompt is the only message.
  EXPECT_EQ(edit_messages({}, "P", "r").size(), 1u);
}

TEST(EditMessages, GgmlGetsOneSimplerMessage) {
  const ChatMessages messages = ggml_edit_messages("    x = 1", "make it 2");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].summary, "make it 2");
  // The text ends with an opened code fence, which leads the model to answer with code right away.
  EXPECT_EQ(messages[0].content,
            "```\n    x = 1\n```\n\nUser request: \"make it 2\"\n\nThis is the code after changing to perfectly "
            "comply with the user request. It does not include any placeholder code, only real implementations:\n\n"
            "```\n");
  EXPECT_FALSE(is_ggml_model(ByteCountingLLM(10)));
}

TEST(EditDescription, SummaryAndTitlePrompts) {
  const std::string pad(16, ' ');
  // Only the first diff line gets the 16 spaces; the next two start at column 0. The lines
  // therefore share no margin, and the indentation of the surrounding text stays in the prompt.
  EXPECT_EQ(edit_summary_prompt("a\nb", "a\nc", "fix"),
            pad + "Diff summary: \"fix\"\n\n" + pad + "```diff\n" + pad + "  a\n- b\n+ c\n" + pad + "```\n\n" + pad +
                "Please give brief a description of the changes made above using markdown bullet points. Be "
                "concise:");
  EXPECT_EQ(edit_title_prompt("fix it"),
            "Write a very short title to describe this requested change (no quotes): 'fix it'. This is the title:");
}

}  // namespace
}  // namespace tavrel
