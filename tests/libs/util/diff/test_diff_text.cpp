#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/util/diff/diff.h"
#include "libs/util/text/strings.h"
#include "libs/util/diff/traceback_parsers.h"

namespace tavrel {
namespace {

std::string range_text(const Range& r) {
  return "(" + std::to_string(r.start.line) + ", " + std::to_string(r.start.character) + ")-(" +
         std::to_string(r.end.line) + ", " + std::to_string(r.end.character) + ")";
}

std::string describe(const std::vector<FileEditPtr>& edits) {
  std::string out;
  for (const auto& e : edits) out += range_text(e->range) + " '" + e->replacement + "'; ";
  return out;
}

TEST(CalculateDiff2, Cases) {
  struct Case {
    std::string original, updated, want;
  };
  const std::vector<Case> cases = {
      {"same", "same", ""},
      {"abc", "abXc", "(0, 2)-(0, 2) 'X'; "},
      {"abc", "ac", "(0, 1)-(0, 2) ''; "},
      {"a\nb", "a\nc", "(1, 0)-(1, 1) 'c'; "},
      // The second edit is positioned in the text the first one produced.
      {"ab", "XaYb", "(0, 0)-(0, 0) 'X'; (0, 2)-(0, 2) 'Y'; "},
      // Characters are code points.
      {"\u00e9t\u00e9", "\u00e9T\u00e9", "(0, 1)-(0, 2) 'T'; "},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(calculate_diff2("f.py", c.original, c.updated)), c.want) << c.original;
}

TEST(CalculateDiff2, EditsAppliedInOrderGiveTheUpdatedText) {
  // Texts with LF line ends: every difference can be resolved. Line breaks
  // inserted or removed at line ends are the cases that went wrong when the
  // edited line was cut into lines again.
  std::mt19937 rng(7);
  const std::string alphabet = "ab\n\n ";
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int k = 0; k < 300; ++k) {
    const std::string original = text(rng() % 30), updated = text(rng() % 30);
    std::string working = original;
    for (const auto& e : calculate_diff2("f", original, updated)) working = apply_edit_to_str(working, *e);
    ASSERT_EQ(working, updated) << "original '" << original << "'";
  }
}

TEST(CalculateDiff2, DifferenceInCarriageReturnsIsNeverResolved) {
  try {
    calculate_diff2("f", "a\r\nb", "a\r\nc");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Max iterations reached");
  }
}

TEST(ApplyEditToStr, NewText) {
  struct Case {
    std::string text;
    Range range;
    std::string replacement, want;
  };
  const auto R = Range::from_shorthand;
  const std::vector<Case> cases = {
      {"hello world", R(0, 0, 0, 5), "HELLO", "HELLO world"},
      {"abc", R(0, 1, 0, 2), "", "ac"},
      {"ab\ncd", R(0, 1, 1, 1), "X\nY", "aX\nYd"},
      {"a\nb\nc\n", R(1, 0, 2, 0), "B\n", "a\nB\nc\n"},
      {"\nabc", R(1, 0, 1, 1), "X", "\nXbc"},
      {"a\r\nb\r\n", R(0, 0, 0, 1), "A", "A\nb\n"},
      {"", R(0, 0, 0, 0), "new", "new"},
      // Whole text, ranges ending on the line after the last.
      {"a\nb", R(0, 0, 2, 0), "x\n", "x\n"},
      // A line emptied, and a line break inserted at the end of a line, stay.
      {"a\nb\nc", R(1, 0, 1, 1), "", "a\n\nc"},
      {"a\nb\nc", R(1, 1, 1, 1), "\n", "a\nb\n\nc"},
      // Characters past the end of a line count as its end.
      {"ab\ncd", R(0, 9, 0, 9), "!", "ab!\ncd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_edit_to_str(c.text, FileEdit("f", c.range, c.replacement)), c.want)
        << "'" << c.text << "' " << range_text(c.range);
  }
}

TEST(Dedent, Cases) {
  struct Case {
    std::string text, want, indentation;
  };
  const std::vector<Case> cases = {
      {"    a\n      b\n    c", "a\n  b\nc", "    "},
      {"  a\nb", "  a\nb", ""},
      {"a\n  b\n", "a\n  b", ""},
      {"\tx\n    y", "\tx\n    y", ""},
      {"", "", ""},
      // Blank lines do not count and lose what they share of the indentation.
      {"    a\n\n  \n    b\n", "a\n\n\nb", "    "},
      {"\t\tx\r\n\t\ty", "x\ny", "\t\t"},
  };
  for (const Case& c : cases) {
    const auto [text, indentation] = dedent_and_get_common_whitespace(c.text);
    EXPECT_EQ(text, c.want) << "'" << c.text << "'";
    EXPECT_EQ(indentation, c.indentation) << "'" << c.text << "'";
  }
}

TEST(RemoveQuotesAndEscapes, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \u201cFix the loop\u201d  ", "Fix the loop"},
      {"a\\nb", "a\nb"},
      {"\"", ""},
      {"'single'", "single"},
      {"\u2018it\u2019s\u2019", "it's"},
      {"say \\\"hi\\\"\\t\\\\", "say \"hi\"\t\\"},
      {"\"unbalanced'", "\"unbalanced'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remove_quotes_and_escapes(in), want) << in;
}

TEST(Tracebacks, Python) {
  const std::string two =
      "Traceback (most recent call last):\n  File \"a.py\"\nValueError: one\n"
      "more output\nTraceback (most recent call last):\n  File \"b.py\"\nKeyError: two\n";
  EXPECT_EQ(get_python_traceback(two), "Traceback (most recent call last):\n  File \"b.py\"\nKeyError: two\n");
  EXPECT_EQ(get_python_traceback("  File \"x.py\", line 1\nSyntaxError: invalid syntax"),
            "SyntaxError: invalid syntax");
  EXPECT_EQ(get_python_traceback("all good"), std::nullopt);
  EXPECT_EQ(PYTHON_TRACEBACK_PREFIX, "Traceback (most recent call last):");
}

TEST(Tracebacks, JavaScript) {
  EXPECT_EQ(get_javascript_traceback("TypeError: x is not a function\n    at f (a.js:1:2)"),
            "TypeError: x is not a function\n    at f (a.js:1:2)");
  EXPECT_EQ(get_javascript_traceback("note: see below\nattention"), "note: see below\nattention");
  // The listing starts at the first line equal to the error line.
  EXPECT_EQ(get_javascript_traceback("E: boom\nok\nE: boom\n  at g (b.js:2:3)\nend"),
            "E: boom\nok\nE: boom\n  at g (b.js:2:3)\nend");
  EXPECT_EQ(get_javascript_traceback(":x\n at"), std::nullopt);
  EXPECT_EQ(get_javascript_traceback("Error:no space\n at"), std::nullopt);
  EXPECT_EQ(get_javascript_traceback("Error: last line only"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
