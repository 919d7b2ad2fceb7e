// The streaming side of the text protocol: what is shown while a reply
// streams, cut into pieces at every possible place.
#include <gtest/gtest.h>

#include <string>

#include "libs/util/tool_calls/tool_call_stream.h"

namespace tavrel::tool_calls {
namespace {

// The reply fed in pieces of `step` bytes; what was shown, finish included.
std::string shown_in_pieces(const std::string& reply, std::size_t step, std::size_t* calls = nullptr) {
  ToolCallStreamFilter f;
  std::string shown;
  for (std::size_t i = 0; i < reply.size(); i += step) shown += f.feed(reply.substr(i, step));
  shown += f.finish();
  if (calls) *calls = f.calls_seen();
  return shown;
}

TEST(ToolCallStream, ShowsTheTextAndHoldsTheCallsBack) {
  struct Case {
    std::string reply;
    std::string shown;
    std::size_t calls;
  };
  const Case cases[] = {
      {"Plain answer, no tools.", "Plain answer, no tools.", 0},
      {"I will read it.\n<tool_call>{\"name\": \"read_file\"}</tool_call>", "I will read it.\n", 1},
      {"a<tool_call>{}</tool_call>b<tool_call name=\"x\">{}</tool_call>c", "abc", 2},
      {"Unclosed <tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"</tool_\"}}", "Unclosed ", 1},
      {"first<tool_call>{}<tool_call>{}</tool_call>after", "firstafter", 2},
      {"x < y and a <tool_calls> tag and <tool_cal", "x < y and a <tool_calls> tag and <tool_cal", 0},
      {"ends with <", "ends with <", 0},
      {"Here:\n```xml\n<tool_call>{}</tool_call>\n```\nThen more.", "Here:\nThen more.", 1},
      {"Here:\n```\n<tool_call>{}</tool_call>\n```", "Here:\n", 1},
      {"Code:\n```py\nx = 1\n```\nDone.", "Code:\n```py\nx = 1\n```\nDone.", 0},
      {"Ends in a fence:\n```", "Ends in a fence:\n```", 0},
      {"`inline` and ``double``", "`inline` and ``double``", 0},
      {"<tool_call>{}</tool_call>\n```py\nprint(1)\n```\n", "\n```py\nprint(1)\n```\n", 1},  // a fence of code stays
  };
  for (const auto& c : cases) {
    for (std::size_t step = 1; step <= c.reply.size(); ++step) {
      std::size_t calls = 0;
      EXPECT_EQ(shown_in_pieces(c.reply, step, &calls), c.shown) << c.reply << " in pieces of " << step;
      EXPECT_EQ(calls, c.calls) << c.reply << " in pieces of " << step;
    }
  }
}

TEST(ToolCallStream, ShowsTextAsSoonAsItCannotBeginATag) {
  ToolCallStreamFilter f;
  EXPECT_EQ(f.feed("Hello <to"), "Hello ");
  EXPECT_EQ(f.feed("ol"), "");
  EXPECT_EQ(f.feed("box> world"), "<toolbox> world");
  EXPECT_EQ(f.feed(" <tool_call>{\"name\""), " ");
  EXPECT_EQ(f.feed(std::string(100'000, 'x')), "");  // a long call is neither shown nor kept
  EXPECT_EQ(f.feed("}</tool_call> bye"), " bye");
}

}  // namespace
}  // namespace tavrel::tool_calls
