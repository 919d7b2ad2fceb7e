// Unified diffs as Python's difflib.unified_diff writes them (expected lines
// taken from difflib for the same inputs).
#include "client/unified_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

// Compares unified_diff with fixed expected output, first by text alone and then by the kind of
// each line. texts() strips the result down to strings, so a table row can list a diff as it would
// be read. diff_stats and diff_lines_of are checked on small inputs.
std::vector<std::string> texts(const std::vector<DiffLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

struct DiffCase {
  const char* name;
  std::string before;
  std::string after;
  std::vector<std::string> expected;
};

TEST(UnifiedDiff, MatchesDifflib) {
  const std::vector<DiffCase> cases = {
      {"one line replaced", "a\nb\nc\n", "a\nB\nc\n", {"@@ -1,3 +1,3 @@", " a", "-b", "+B", " c"}},
      {"new file", "", "x\ny\n", {"@@ -0,0 +1,2 @@", "+x", "+y"}},
      {"two hunks apart",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n",
       "1\n2\nX\n4\n5\n6\n7\n8\n9\n10\nY\n12\n",
       {"@@ -1,6 +1,6 @@", " 1", " 2", "-3", "+X", " 4", " 5", " 6", "@@ -8,5 +8,5 @@", " 8", " 9", " 10", "-11",
        "+Y", " 12"}},
      {"no change", "same\n", "same\n", {}},
      {"last line removed", "a\nb\n", "a\n", {"@@ -1,2 +1 @@", " a", "-b"}},
      {"line added at the end", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       {"@@ -6,3 +6,4 @@", " 6", " 7", " 8", "+9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(unified_diff(c.before, c.after)), c.expected) << c.name;
  }
}

TEST(UnifiedDiff, KindsAndStats) {
  const auto d = unified_diff("a\nb\nc\n", "a\nB\nB2\nc\n");
  // One header, " a", "-b", "+B", "+B2" and " c" make six.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].kind, DiffLine::Kind::Hunk);
  EXPECT_EQ(d[2].kind, DiffLine::Kind::Removed);
  EXPECT_EQ(d[3].kind, DiffLine::Kind::Added);
  const auto stats = diff_stats(d);
  EXPECT_EQ(stats.added, 2u);
  EXPECT_EQ(stats.removed, 1u);
}

TEST(UnifiedDiff, TextWithoutFinalLineBreak) {
  EXPECT_THAT(diff_lines_of("a\nb"), ::testing::ElementsAre("a", "b"));
  // A line break ends a line and does not open another, so "a\n\n" is two lines, not three.
  EXPECT_THAT(diff_lines_of("a\n\n"), ::testing::ElementsAre("a", ""));
  EXPECT_TRUE(diff_lines_of("").empty());
}

}  // namespace
}  // namespace tavrel::client
