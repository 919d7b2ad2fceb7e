// A command's output capped to its head and tail, the cut said.
#include <gtest/gtest.h>

#include <string>

#include "libs/util/workspace/output_cap.h"

namespace tavrel::workspace {
namespace {

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(OutputCap, KeepsHeadAndTailAndSaysWhatWasCut) {
  struct Case {
    const char* what;
    std::string output;
    OutputCap cap;
    std::string expected;
  };
  const Case cases[] = {
      {"fits", numbered_lines(3), {1000, 10}, numbered_lines(3)},
      {"empty", "", {10, 2}, ""},
      {"too many lines", numbered_lines(10), {1000, 4},
       "line 1\nline 2\n[... 6 lines (42 bytes) cut from the middle of the output ...]\nline 9\nline 10\n"},
      {"too many lines, no final line break", "a\nb\nc\nd\ne", {1000, 2},
       "a\n[... 3 lines (6 bytes) cut from the middle of the output ...]\ne"},
      {"too many bytes", std::string(50, 'x') + "\n" + std::string(50, 'y') + "\n" + std::string(50, 'z') + "\n", {110, 100},
       std::string(50, 'x') + "\n[... 1 line (51 bytes) cut from the middle of the output ...]\n" + std::string(50, 'z') + "\n"},
      {"one long line", std::string(100, 'a'), {20, 10},
       std::string(10, 'a') + "\n[... 0 lines (80 bytes) cut from the middle of the output ...]\n" + std::string(10, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_output(c.output, c.cap), c.expected) << c.what;
}

TEST(OutputCap, NeverCutsInsideACharacter) {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é, two bytes
  // The range includes budgets with an odd half: 6 would leave 3 bytes for each end, in the middle
  // of the second character.
  for (std::size_t bytes = 4; bytes < 40; ++bytes) {
    const std::string out = cap_output(s, {bytes, 10});
    const std::size_t cut = out.find("\n[");
    const std::size_t tail = out.find("]\n") + 2;
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(cut % 2, 0u) << bytes;                // the head ends after whole characters
    EXPECT_EQ((out.size() - tail) % 2, 0u) << bytes;  // and so does the tail
    // Only head and tail count against the cap; the notice comes on top.
    EXPECT_LE(cut + out.size() - tail, bytes);
  }
}

}  // namespace
}  // namespace tavrel::workspace
