/*
 * Checks how positions and ranges are computed from text, compared, combined and read from JSON,
 * and how tracebacks are built from loosely typed members. Lines and characters count from zero,
 * and a character is a code point, so indices into the UTF-8 strings differ from byte offsets. The
 * end of a range is exclusive. The tests share no state.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <boost/json/parse.hpp>

#include "models/range.h"
#include "models/traceback.h"

using namespace tavrel;

namespace {
Range R(int a, int b, int c, int d) { return Range::from_shorthand(a, b, c, d); }
}  // namespace

TEST(Position, FromIndexAndBack) {
  struct Case {
    const char* text;
    std::size_t index;
    Position expected;
  };
  const Case cases[] = {
      {"ab\ncd", 2, {0, 2}}, {"ab\ncd", 3, {1, 0}}, {"ab\ncd", 5, {1, 2}},
      {"é\nü€x", 4, {1, 2}},  // code points, not bytes
      {"", 0, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Position::from_index(c.text, c.index), c.expected) << c.text << " @" << c.index;
  }
  EXPECT_EQ(Position(1, 1).to_index("ab\ncd"), 4u);
  EXPECT_EQ(Position(1, 2).to_index("é\nü€x"), 4u);
  EXPECT_EQ(Position::from_end_of_file("ab\n"), Position(1, 0));
  EXPECT_EQ(Position::from_end_of_file(""), Position(0, 0));
}

TEST(Position, OrderingAndHash) {
  EXPECT_LT(Position(0, 9), Position(1, 0));
  EXPECT_LT(Position(1, 0), Position(1, 1));
  EXPECT_LE(Position(1, 1), Position(1, 1));
  std::unordered_set<Position> set{Position(1, 2), Position(1, 2), Position(2, 1)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Range, Operations) {
  EXPECT_EQ(Range::from_entire_file(""), R(0, 0, 0, 0));
  // The end is the start of the line after the last one, whether or not the text ends in a
  // newline.
  EXPECT_EQ(Range::from_entire_file("a\nb"), R(0, 0, 2, 0));
  EXPECT_EQ(Range::from_entire_file("a\nb\n"), R(0, 0, 2, 0));
  EXPECT_EQ(R(2, 5, 4, 1).to_full_lines(), R(2, 0, 5, 0));
  // Ranges that only touch, here at (1, 0), count as overlapping; a gap of one character does not.
  EXPECT_TRUE(R(0, 0, 1, 0).overlaps_with(R(1, 0, 2, 0)));
  EXPECT_FALSE(R(0, 0, 1, 0).overlaps_with(R(1, 1, 2, 0)));
  EXPECT_EQ(R(3, 4, 5, 0).union_with(R(1, 0, 4, 2)), R(1, 0, 5, 0));
  EXPECT_TRUE(R(1, 1, 1, 1).is_empty());
  EXPECT_LT(R(0, 0, 1, 0), R(0, 0, 2, 0));
  EXPECT_EQ(R(1, 1, 2, 0).indices_in_string("ab\ncd\n"), std::make_pair(std::size_t{4}, std::size_t{6}));
  EXPECT_EQ(R(1, 1, 2, 0).indices_in_string(""), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(Range, Snippets) {
  EXPECT_EQ(Range::from_snippet_in_file("xx\nñab", "ab"), R(1, 1, 1, 3));
  EXPECT_THROW(Range::from_snippet_in_file("abc", "zz"), std::invalid_argument);
  // Lines are compared stripped, but the range covers them unstripped: from character 0 to the end
  // of "    b()", 7 characters long.
  EXPECT_EQ(Range::from_lines_snippet_in_file("x\n  if a:\n    b()", "if a:\nb()"), R(1, 0, 2, 7));
  // After the second 'a' fails against 'b', the search moves past it.
  try {
    Range::from_lines_snippet_in_file("a\na\nb", "a\nb");
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Snippet not found in content");
  }
  EXPECT_THROW(Range::from_lines_snippet_in_file("a", ""), std::invalid_argument);
  // All white space is stripped, as Python's str.strip() does: no-break and ideographic spaces too.
  EXPECT_EQ(Range::from_lines_snippet_in_file("x\n\u3000if a:\u00a0\n\t b()\u2003", "  if a:\nb()"), R(1, 0, 2, 6));
}

TEST(Range, JsonForm) {
  EXPECT_EQ(R(1, 2, 3, 4).to_json_text(),
            R"({"start": {"line": 1, "character": 2}, "end": {"line": 3, "character": 4}})");
  // Member order is free, the string "3" is converted to a number, and the unknown "x" is dropped.
  auto r = Range::from_json(boost::json::parse(R"({"end": {"line": "3", "character": 4}, "start": {"line": 1, "character": 2}, "x": 1})"));
  EXPECT_EQ(*r, R(1, 2, 3, 4));
}

TEST(Traceback, FramesCompareWithoutCode) {
  auto a = TracebackFrame::build({{"filepath", "a.py"}, {"lineno", 3}, {"function", "f"}, {"code", "x = 1"}});
  auto b = TracebackFrame::build({{"filepath", "a.py"}, {"lineno", 3}, {"function", "f"}});
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(b->code.has_value());
  auto parsed = boost::json::parse(R"J({"frames": [{"filepath": "m.py", "lineno": 7, "funcname": "main", "source_line": "run()"}],
    "exc_msg": "boom", "exc_type": "ValueError", "rendered": "Traceback..."})J").as_object();
  auto tb = Traceback::from_tbutil_parsed_exc(parsed);
  // Stops the test here when the list is empty, since the next lines index frames[0].
  ASSERT_EQ(tb->frames.size(), 1u);
  EXPECT_EQ(tb->frames[0]->function, "main");
  EXPECT_EQ(tb->frames[0]->code, "run()");
  EXPECT_EQ(tb->error_type, "ValueError");
}
