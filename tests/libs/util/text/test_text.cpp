// The two ways of cutting a text into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/util/text/text.h"

namespace tavrel {
namespace {

using Lines = std::vector<std::string_view>;

TEST(Text, LinesAreCutAtEveryLineBoundary) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"\nb", {"", "b"}},
      {"", {}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\rc", {"a", "b", "c"}},     // CR LF is one boundary
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\x0b" "b\x0c" "c", {"a", "b", "c"}},  // VT, FF
      {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
      {"a\xc2\x85" "b", {"a", "b"}},                        // NEL
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", {"a", "b", "c"}},  // U+2028, U+2029
      {"a\xe2\x80\xa8", {"a"}},
      // Not boundaries: the unit separator (0x1F) and the no-break space.
      {"a\x1f" "b\xc2\xa0" "c", {"a\x1f" "b\xc2\xa0" "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    // With their ends, the lines join back into the text.
    const Lines kept = split_lines_keepends(c.text);
    EXPECT_EQ(kept.size(), c.lines.size()) << c.text;
    EXPECT_EQ(join(kept, ""), c.text);
  }
}

TEST(Text, LfPiecesAreCutAtLfOnly) {
  EXPECT_EQ(split_lf("a\nb\n"), (Lines{"a", "b", ""}));
  EXPECT_EQ(split_lf(""), (Lines{""}));
  EXPECT_EQ(split_lf("a\r\nb\x0b" "c\xe2\x80\xa8" "d"), (Lines{"a\r", "b\x0b" "c\xe2\x80\xa8" "d"}));
}

}  // namespace
}  // namespace tavrel
