/*
 * Checks the two halves of applying a streamed completion. EditStreamFilter takes pieces of model
 * output cut at arbitrary places and turns them into clean lines, dropping tags, fences and echoes
 * of the file, and raises a flag once the model starts repeating what follows the range. LiveDiff
 * takes accepted lines, with an optional line in progress, and builds the text to show, keeping
 * old lines that are not yet replaced below the new ones. Both carry state from call to call, so
 * the order of calls matters and each scenario starts with a new object.
 */
#include "plugins/steps/edit_stream.h"

#include <gtest/gtest.h>

#include "libs/util/diff/sequence_matcher.h"
#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"

namespace tavrel {
namespace {

struct FilterSetup {
  std::string file = "import os\nimport sys\n\ndef f():\n    x = 1\n    return result\n";
  std::size_t prefix_lines = 4;  // lines 0-3; the range is line 4
  std::string suffix = "\n    return result\n";
  // An unset value means an insertion with no old lines at all, which is not the same as old text
  // that is present.
  std::optional<std::string> original = std::string("    x = 1");
  std::string common_whitespace;

  // The filter holds views into this object's strings, so the setup must outlive the filter, and
  // its file must not be changed while the filter is in use.
  EditStreamFilter make() const {
    return EditStreamFilter(split_lf(file), prefix_lines, suffix,
                            original ? std::optional<std::string_view>(*original) : std::nullopt, common_whitespace);
  }
};

// Feeds the way a streaming caller would: the stop flag is checked before each piece, and finish
// is called even after an early stop, so that an unfinished last line is dealt with.
std::vector<std::string> run(EditStreamFilter& filter, const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) {
    if (filter.repeating_file_suffix()) break;
    filter.feed(piece);
  }
  filter.finish();
  return filter.lines();
}

TEST(EditStreamFilter, Rules) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    bool repeating = false;
  };
  const std::vector<Case> cases = {
      {"an end tag drops only the rest of its piece",
       {"x = 1\n", "</modified_code_to_edit>\n", "y = 2\n"},
       {"x = 1", "y = 2"}},
      {"an end tag mid-piece", {"a\n</code_to_edit>\nb\n", "c\n"}, {"a", "c"}},
      {"fences and tags never reach the file",
       {"```python\n<modified_code_to_edit>\nx = 2\n```\n<file_suffix>\n"},
       {"x = 2"}},
      {"lines arrive in pieces cut anywhere", {"x ", "= ", "2\ny", " = 3", "\n"}, {"x = 2", "y = 3"}},
      {"trailing whitespace goes", {"x = 2  \t\n"}, {"x = 2"}},
      {"an echo of the file's first lines is skipped",
       {"import os\nimport sys\n", "x = 2\n"},
       {"x = 2"}},
      {"only an echo from the file's first line",
       {"import sys\nx = 2\n"},
       {"import sys", "x = 2"}},
      {"no echo once a line was accepted", {"x = 2\nimport os\n"}, {"x = 2", "import os"}},
      {"repeating the line below the range stops the stream",
       {"x = 2\n    return result\nz = 3\n", "more\n"},
       {"x = 2"},
       true},
      {"a leftover unfinished line becomes the last line", {"x = 2\nfoo"}, {"x = 2", "foo"}},
      {"a leftover tag is not added", {"x = 2\n</modified_code_to_edit>"}, {"x = 2"}},
      {"pieces without text", {"", "x = 2\n", ""}, {"x = 2"}},
  };
  const FilterSetup setup;  // the filter's file lines are views into it
  for (const Case& c : cases) {
    // A new filter for each case, since accepted lines, the partial line and the stop flag all
    // persist between calls.
    EditStreamFilter filter = setup.make();
    EXPECT_EQ(run(filter, c.pieces), c.lines) << c.what;
    EXPECT_EQ(filter.repeating_file_suffix(), c.repeating) << c.what;
  }
}

TEST(EditStreamFilter, SuffixRepetitionNeedsMoreThanFourCharacters) {
  FilterSetup setup;
  // The line below the range is now "}", a single character; such short lines turn up in ordinary
  // code, so writing one must not stop the stream.
  setup.suffix = "\n}\n";
  EditStreamFilter filter = setup.make();
  EXPECT_EQ(run(filter, {"x = 2\n}\n", "y\n"}), (std::vector<std::string>{"x = 2", "}", "y"}));
  EXPECT_FALSE(filter.repeating_file_suffix());
}

TEST(EditStreamFilter, FirstOldLineEqualToTheSuffixLineIsNoRepetition) {
  FilterSetup setup;
  // The old code itself starts with the line that also follows the range, so the model may rightly
  // write it first. The rule is off in that case, and the lines after it are accepted as well.
  setup.original = "    return result\n    x = 1";
  EditStreamFilter filter = setup.make();
  EXPECT_EQ(run(filter, {"return result\n", "x\n"}), (std::vector<std::string>{"return result", "x"}));
  EXPECT_FALSE(filter.repeating_file_suffix());
  // With no old lines at all (an insertion) the rule applies.
  setup.original.reset();
  EditStreamFilter insertion = setup.make();
  // The output lacks the 4 spaces that the suffix line has and still counts as a repetition, so
  // the comparison disregards indentation.
  EXPECT_EQ(run(insertion, {"x\nreturn result\n"}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(insertion.repeating_file_suffix());
}

TEST(EditStreamFilter, CommonWhitespaceInFrontOfEveryLine) {
  FilterSetup setup;
  setup.common_whitespace = "    ";
  setup.prefix_lines = 1;
  setup.file = "    import os\n    x = 1\n";
  EditStreamFilter filter = setup.make();
  // The echo is compared once the indentation is in front of it.
  filter.feed("import os\n");
  // The piece completes one line and starts another: "x = 1" is accepted with its indentation, and
  // "y" is visible only as the line in progress.
  filter.feed("x = 1\ny");
  EXPECT_EQ(filter.lines(), (std::vector<std::string>{"    x = 1"}));
  EXPECT_EQ(filter.line_in_progress(), "    y");
  filter.feed(" = 2\n</modi");
  EXPECT_EQ(filter.line_in_progress(), "    ");  // a tag in progress is not shown
  // The tag, split over two pieces, is complete now. finish must recognise it and add nothing for
  // it.
  filter.feed("fied_code_to_edit>");
  filter.finish();
  EXPECT_EQ(filter.lines(), (std::vector<std::string>{"    x = 1", "    y = 2"}));
}

// The display rule computed afresh for a list, straight from its definition.
std::vector<std::string> reference_display(const std::string& old_contents, const std::vector<std::string>& list) {
  const std::vector<std::string_view> old = split_lf(old_contents);
  // The number of old lines already passed. It only grows, so an old line once passed is not shown
  // again.
  std::size_t count = 0;
  for (const auto& entry : list) {
    // The first old line from count on that is not blank and has a similarity above 0.7 is taken,
    // along with all the lines skipped on the way to it. An entry without such a line leaves count
    // as it was.
    for (std::size_t i = count; i < old.size(); ++i) {
      if (!is_blank_utf8(old[i]) && ratio_of_utf8(entry, old[i]) > 0.7) {
        count = i + 1;
        break;
      }
    }
  }
  return std::vector<std::string>(old.begin() + static_cast<std::ptrdiff_t>(count), old.end());
}

TEST(LiveDiff, ProposedTextAroundTheRange) {
  const std::string file = "a\nb\nc\nd";
  // Lines 1 and 2 are rewritten.
  LiveDiff diff(file, 1, 3, "b\nc");
  const std::vector<std::string> lines = {"B"};
  const std::string progress = "C";
  // "C" is still in progress and no earlier update has shown old lines, so none appear under it.
  EXPECT_EQ(diff.update(lines, &progress, false), "a\nB\nC\nd");
  EXPECT_EQ(diff.update(lines, nullptr, true), "a\nB\nd");

  // A range at line 0: the text begins with the completion.
  LiveDiff first(file, 0, 1, "a");
  EXPECT_EQ(first.update({"x", "y"}, nullptr, true), "x\ny\nb\nc\nd");
  // A range that runs to the end of the file.
  LiveDiff last(file, 2, 4, "c\nd");
  // With nothing after the range the text still ends in the newline that follows the completion.
  EXPECT_EQ(last.update({"z"}, nullptr, true), "a\nb\nz\n");
}

TEST(LiveDiff, OldLinesShownBelowUntilTheFinalUpdate) {
  const std::string old = "def f(x):\n    y = x + 1\n\n    return y";
  const std::string file = "# top\n" + old + "\n# end";
  LiveDiff diff(file, 1, 5, old);
  const std::string empty;
  std::vector<std::string> lines = {"def f(x):"};
  EXPECT_EQ(diff.update(lines, &empty, false), "# top\ndef f(x):\n\n    y = x + 1\n\n    return y\n# end");
  // A line in progress keeps what the previous update showed.
  const std::string progress = "    y = x";
  EXPECT_EQ(diff.update(lines, &progress, false), "# top\ndef f(x):\n    y = x\n    y = x + 1\n\n    return y\n# end");
  lines.push_back("    y = x + 2");
  // The new line shares 12 of its 13 characters with the old "y = x + 1" line, a ratio of about
  // 0.92, so that old line goes. Of the two blank lines, one is the line in progress and one is
  // the old blank line.
  EXPECT_EQ(diff.update(lines, &empty, false), "# top\ndef f(x):\n    y = x + 2\n\n\n    return y\n# end");
  lines.push_back("    return y * 2");
  // Matching "return y" at 24/28, about 0.86, passes the blank line before it too, and no old
  // lines are left.
  EXPECT_EQ(diff.update(lines, &empty, false), "# top\ndef f(x):\n    y = x + 2\n    return y * 2\n\n# end");
  EXPECT_TRUE(diff.lines_to_display().empty());
  // The final update has no line in progress, which removes the last blank line.
  EXPECT_EQ(diff.update(lines, nullptr, true), "# top\ndef f(x):\n    y = x + 2\n    return y * 2\n# end");
}

TEST(LiveDiff, CarriedMatchingEqualsMatchingAfresh) {
  // Old lines with repeats and blanks; written lines that match some of them
  // out of order, so the scan's start matters.
  const std::string old = "alpha = 1\nbeta = 2\n\ngamma = 3\nalpha = 1\ndelta = 4\n  \nepsilon = 5";
  const std::vector<std::string> written = {"beta = 22", "zzz", "alpha = 1", "gamma = 33",
                                            "alpha = 11", "", "epsilon = 5", "omega"};
  // The 8 old lines lie between "pre" and "post", hence the range from 1 to 9 with an exclusive
  // end.
  LiveDiff diff("pre\n" + old + "\npost", 1, 9, old);
  std::vector<std::string> lines;
  const std::string empty;
  for (const auto& line : written) {
    lines.push_back(line);
    diff.update(lines, &empty, false);
    std::vector<std::string> shown;
    for (auto v : diff.lines_to_display()) shown.emplace_back(v);
    // The reference list gets an extra empty entry for the empty line in progress that update was
    // given. The check runs after every added line, so a wrong carried position shows at the step
    // where it first occurs.
    EXPECT_EQ(shown, reference_display(old, [&] {
                auto list = lines;
                list.push_back("");
                return list;
              }()))
        << lines.size();
  }
}

TEST(LiveDiff, InsertionShowsTheEmptyOldLine) {
  // An empty range has one empty old line; it shows as a blank line while
  // streaming and is gone in the final update.
  LiveDiff diff("a\nb", 1, 1, "");
  const std::string empty;
  // After "x" come two blank lines: the empty line in progress and the one empty old line.
  EXPECT_EQ(diff.update({"x"}, &empty, false), "a\nx\n\n\nb");
  EXPECT_EQ(diff.update({"x"}, nullptr, true), "a\nx\nb");
}

}  // namespace
}  // namespace tavrel
