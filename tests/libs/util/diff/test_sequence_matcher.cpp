/*
 * Compares a sequence matcher and the line differ beside it with expected results worked out in
 * full. The matcher is given two code point strings, finds their matching blocks and derives
 * opcodes and similarity ratios from them; ndiff() lists differing lines with hint marks. The
 * cases concentrate on edges: empty input, popular and junk symbols, and a matcher used again with
 * new sequences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/util/diff/diff_ndiff.h"
#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"

namespace tavrel {
namespace {

using Ops = std::vector<Opcode>;
// An opcode is a tag with two half-open ranges, first in a, then in b. {R, 3, 4, 2, 3} replaces
// a[3..4) with b[2..3).
constexpr auto R = OpTag::Replace, D = OpTag::Delete, I = OpTag::Insert, E = OpTag::Equal;

std::u32string repeat(std::u32string_view s, int n) {
  std::u32string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

TEST(SequenceMatcher, Opcodes) {
  struct Case {
    std::u32string a, b;
    Ops want;
  };
  const std::vector<Case> cases = {
      {U"", U"", {}},
      {U"", U"ab", {{I, 0, 0, 0, 2}}},
      {U"ab", U"", {{D, 0, 2, 0, 0}}},
      {U"qabxcd", U"abycdf", {{D, 0, 1, 0, 0}, {E, 1, 3, 0, 2}, {R, 3, 4, 2, 3}, {E, 4, 6, 3, 5}, {I, 6, 6, 5, 6}}},
      // Code points, not bytes.
      {U"\u4e2d\U0001F600x", U"\U0001F600x", {{D, 0, 1, 0, 0}, {E, 1, 3, 0, 2}}},
      // b of 200: 'x' and 'a' are popular and cannot start a match.
      {U"yyyyyxa", repeat(U"xa", 100), {{R, 0, 7, 0, 200}}},
      // b of 199: the rule is off.
      {U"yyyyyxa", repeat(U"xa", 99) + U"x", {{D, 0, 5, 0, 0}, {E, 5, 7, 0, 2}, {I, 7, 7, 2, 199}}},
  };
  for (const Case& c : cases) EXPECT_EQ(opcodes_of(c.a, c.b), c.want) << encode_utf8(c.a) << " / " << encode_utf8(c.b);
}

TEST(SequenceMatcher, AutojunkCanBeSwitchedOff) {
  SequenceMatcher m(nullptr, false);
  m.set_seqs(U"yyyyyxa", repeat(U"xa", 100));
  // The same input gives one big Replace when the rule is on. Here "xa" matches at the start of b
  // and the other 198 symbols are inserted.
  EXPECT_EQ(m.get_opcodes(), (Ops{{D, 0, 5, 0, 0}, {E, 5, 7, 0, 2}, {I, 7, 7, 2, 200}}));
}

TEST(SequenceMatcher, MatchingBlocksEndWithSentinel) {
  SequenceMatcher m;
  m.set_seqs(U"abxcd", U"abcd");
  // "ab" and "cd" match; the closing block has size 0 and stands at the two lengths, 5 and 4.
  EXPECT_EQ(m.get_matching_blocks(), (std::vector<Match>{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}));
}

TEST(SequenceMatcher, JunkDoesNotStartAMatchButIsSoakedUp) {
  SequenceMatcher plain;
  plain.set_seqs(U" abcd", U"abcd abcd");
  // The whole of a, space included, is found at index 4 of b.
  EXPECT_EQ(plain.find_longest_match(0, 5, 0, 9), (Match{0, 4, 5}));
  SequenceMatcher junk([](Symbol c) { return c == U' '; });
  junk.set_seqs(U" abcd", U"abcd abcd");
  // With the space as junk the match starts at 'a', and the earliest one in b wins. It lies at
  // index 0, so there is no space before it to take in.
  EXPECT_EQ(junk.find_longest_match(0, 5, 0, 9), (Match{1, 0, 4}));
}

TEST(SequenceMatcher, Ratios) {
  struct Case {
    std::u32string a, b;
    double ratio, quick, real_quick;
  };
  // The ratio is twice the matched symbols over both lengths. For "abcd" and "bcda" the block
  // "bcd" gives 2 * 3 / 8 = 0.75. The quick ratio ignores order and counts all four letters, and
  // the quickest looks at lengths only, so both give 1.0. Two empty strings count as equal.
  const std::vector<Case> cases = {
      {U"", U"", 1.0, 1.0, 1.0},
      {U"", U"a", 0.0, 0.0, 0.0},
      {U"abcd", U"bcda", 0.75, 1.0, 1.0},
      {U"hello world", U"hello there world", 2.0 * 11 / 28, 2.0 * 11 / 28, 2.0 * 11 / 28},
  };
  for (const Case& c : cases) {
    SequenceMatcher m;
    m.set_seqs(c.a, c.b);
    EXPECT_EQ(m.ratio(), c.ratio) << encode_utf8(c.a);
    EXPECT_EQ(m.quick_ratio(), c.quick) << encode_utf8(c.a);
    EXPECT_EQ(m.real_quick_ratio(), c.real_quick) << encode_utf8(c.a);
    EXPECT_EQ(ratio_of_utf8(encode_utf8(c.a), encode_utf8(c.b)), c.ratio);
  }
}

TEST(SequenceMatcher, ReusedMatcherForgetsEarlierSequences) {
  SequenceMatcher m;
  m.set_seqs(U"abcabc", U"abc");
  EXPECT_EQ(m.ratio(), 2.0 * 3 / 9);
  m.set_seq2(U"\u00e9\u00e9x");
  // Nothing is shared with "abcabc", so results cached for the old b would show up here.
  EXPECT_EQ(m.get_opcodes(), (Ops{{R, 0, 6, 0, 3}}));
  m.set_seq1(U"x");
  // Only a changes; b must still be the one set above, where 'x' stands at index 2.
  EXPECT_EQ(m.get_opcodes(), (Ops{{I, 0, 0, 0, 2}, {E, 0, 1, 2, 3}}));
}

TEST(Ndiff, Listings) {
  struct Case {
    std::vector<std::string> a, b, want;
  };
  // A hint line has a two-character prefix and then marks by column: "one" and "ore" differ at
  // index 1, so the caret follows three characters. A side with nothing to mark gets no hint line,
  // as with "a b", where a space was only added.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"one\n", "two\n", "three\n"},
       {"ore\n", "tree\n", "emu\n"},
       {"- one\n", "?  ^\n", "+ ore\n", "?  ^\n", "- two\n", "- three\n", "?  -\n", "+ tree\n", "+ emu\n"}},
      // Hint marks keep the line's tabs so they line up under it.
      {{"\tabcDefghiJkl\n"},
       {"\tabcdefGhijkl\n"},
       {"- \tabcDefghiJkl\n", "? \t   ^  ^  ^\n", "+ \tabcdefGhijkl\n", "? \t   ^  ^  ^\n"}},
      {{"a b\n", "same\n"}, {"a  b\n", "same\n"}, {"- a b\n", "+ a  b\n", "?  +\n", "  same\n"}},
      // Nothing similar: the shorter block first.
      {{"x\n", "y\n"}, {"p\n", "q\n", "r\n"}, {"- x\n", "- y\n", "+ p\n", "+ q\n", "+ r\n"}},
      {{"aaa\n", "x\n", "bbb\n"}, {"zzz\n", "x\n"}, {"- aaa\n", "+ zzz\n", "  x\n", "- bbb\n"}},
      // Marks count code points.
      {{"\u4e2d\u6587abc\n"},
       {"\u4e2d\u6587abd\n"},
       {"- \u4e2d\u6587abc\n", "?     ^\n", "+ \u4e2d\u6587abd\n", "?     ^\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ndiff(c.a, c.b), c.want);
}

}  // namespace
}  // namespace tavrel
