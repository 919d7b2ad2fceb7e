// The edit matcher: each level of match with what it tolerates, the
// replacement keeping the file's line ends and indentation, and the refusals
// (ambiguous at each level, nothing close) naming the lines a model needs to
// try again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/util/diff/edit_matcher.h"

namespace tavrel {
namespace {

// Runs apply_text_edit() on small texts held in memory and checks the TextEditOutcome it returns:
// the edited text, the level the match was found at, the replaced lines, or the wording of the
// refusal. Most inputs are rows of one table, where an empty want marks an expected refusal, so an
// edit that should leave an empty file cannot be written as a row. The tests after it cover
// reported lines and refusals whose inputs are built in loops or whose messages need more than one
// check. No test depends on another having run; they share just two constant texts.
struct EditCase {
  const char* name;
  std::string text, old_text, new_text;
  std::string want;  // the new text; empty when a refusal is expected
  EditMatchLevel level = EditMatchLevel::Exact;
  std::string error = {};  // a part of the refusal
};

const std::string kPyClass =
    "class A:\n"
    "    def f(self):\n"
    "        total = 0\n"
    "        for item in self.items:\n"
    "            total += item.price\n"
    "        return total\n";

// Indented with one tab a level, so rows whose old_text uses four or two spaces a level show the
// conversion: "return 2" behind eight spaces, or behind four in the two-space row, must come out
// behind two tabs.
const std::string kGoFile =
    "func f() int {\n"
    "\tif ready {\n"
    "\t\treturn 1\n"
    "\t}\n"
    "\treturn 0\n"
    "}\n";

// Inserted lines take the file's line ends whatever new_text uses: "B1\nB2\n" gains CR LF in a CR
// LF file, and "x\r\n" loses its CR in an LF file. A file that ends without a line end stays so:
// "c\nd\n" put in place of the final "  b" ends as "  c\n  d".
TEST(ApplyTextEdit, Cases) {
  // Indentation moves by the difference between old_text and the file. In the over-indented row
  // old_text has four spaces where the file has two, so "    b()" goes in as "  b()", while "c()",
  // already at the margin, stays there. In the row found after its indentation the match is still
  // Exact, and the added b2() must get the four spaces that stand before b() in the file. Near
  // misses are refused too: a reworded first line, or one very different line among four, is
  // reported as the closest region instead of being edited.
  const std::vector<EditCase> cases = {
      {"exact lines", "a\nb\nc\n", "b\n", "B\n", "a\nB\nc\n"},
      {"exact inside a line", "x = foo(1)\ny = 2\n", "foo(1)", "bar(2)", "x = bar(2)\ny = 2\n"},
      {"exact deletion", "a\nb\nc\n", "b\n", "", "a\nc\n"},
      {"old_text lost an indentation level", kPyClass, "for item in self.items:\n    total += item.price\n",
       "for item in self.items:\n    if item.price:\n        total += item.price\n",
       "class A:\n    def f(self):\n        total = 0\n        for item in self.items:\n"
       "            if item.price:\n                total += item.price\n        return total\n",
       EditMatchLevel::Whitespace},
      {"old_text over-indented, new_text dedents a line", "if a:\n  b()\n  c()\nd()\n", "    b()\n    c()\n",
       "    b()\nc()\n", "if a:\n  b()\nc()\nd()\n", EditMatchLevel::Whitespace},
      {"trailing spaces in old_text", "a\nb\nc\n", "b  \nc\t\n", "B\nC\n", "a\nB\nC\n", EditMatchLevel::Whitespace},
      {"trailing spaces in the file", "a  \nb \nc\n", "a\nb\n", "A\nB\n", "A\nB\nc\n", EditMatchLevel::Whitespace},
      {"reworded inner line", kPyClass,
       "    def f(self):\n        total = 0\n        for item in self.item:\n            total += item.price\n"
       "        return total\n",
       "    def f(self):\n        return sum(i.price for i in self.items)\n",
       "class A:\n    def f(self):\n        return sum(i.price for i in self.items)\n", EditMatchLevel::Fuzzy},
      {"reworded and drifted", kPyClass,
       "def f(self):\n    total = 0\n    for item in self.items:\n        total += item.cost\n    return total\n",
       "def f(self):\n    return sum(i.price for i in self.items)\n",
       "class A:\n    def f(self):\n        return sum(i.price for i in self.items)\n", EditMatchLevel::Fuzzy},
      {"a line missing from old_text", kPyClass,
       "    def f(self):\n        for item in self.items:\n            total += item.price\n        return total\n",
       "    def f(self):\n        return 0\n", "class A:\n    def f(self):\n        return 0\n", EditMatchLevel::Fuzzy},
      {"one line found after its indentation", "if a:\n    b()\nc()\n", "b()\n", "b()\nb2()\n",
       "if a:\n    b()\n    b2()\nc()\n"},
      {"CR LF file, exact", "a\r\nb\r\nc\r\n", "b\n", "B1\nB2\n", "a\r\nB1\r\nB2\r\nc\r\n"},
      {"CR LF file, old_text in CR LF too", "a\r\nb\r\nc\r\n", "b\r\nc\r\n", "x\r\n", "a\r\nx\r\n"},
      {"LF file, old_text in CR LF", "a\nb\nc\n", "b\r\nc\r\n", "x\r\n", "a\nx\n"},
      {"CR LF file, drifted", "if a:\r\n    b()\r\n    c()\r\nd()\r\n", "  b()\n  c()\n", "  b()\n  c2()\n",
       "if a:\r\n    b()\r\n    c2()\r\nd()\r\n", EditMatchLevel::Whitespace},
      {"CR LF file, fuzzy", "def g():\r\n    x = 1\r\n    y = 2\r\n    return x + y\r\n",
       "def g():\n    x = 1\n    y = 3\n    return x + y\n", "def g():\n    return 3\n", "def g():\r\n    return 3\r\n",
       EditMatchLevel::Fuzzy},
      {"tabs file, old_text in four spaces", kGoFile, "    if ready {\n        return 1\n    }\n",
       "    if ready {\n        return 2\n    }\n    log()\n",
       "func f() int {\n\tif ready {\n\t\treturn 2\n\t}\n\tlog()\n\treturn 0\n}\n", EditMatchLevel::Whitespace},
      {"tabs file, old_text in two spaces", kGoFile, "  if ready {\n    return 1\n  }\n",
       "  if ready {\n    return 2\n  }\n", "func f() int {\n\tif ready {\n\t\treturn 2\n\t}\n\treturn 0\n}\n",
       EditMatchLevel::Whitespace},
      {"spaces file, old_text in tabs", "def f():\n    if x:\n        y()\n", "\tif x:\n\t\ty()\n",
       "\tif x:\n\t\tz()\n", "def f():\n    if x:\n        z()\n", EditMatchLevel::Whitespace},
      {"last line without line end", "a\n  b", "b\n", "c\nd\n", "a\n  c\n  d", EditMatchLevel::Whitespace},
      {"fuzzy, only blank lines in common, drifted", "x\n\n#include <set>\n\ny\n", "\n    #inclued <set>\n\n",
       "\n    #include <map>\n    #include <set>\n\n", "x\n\n#include <map>\n#include <set>\n\ny\n", EditMatchLevel::Fuzzy},
      {"tabs read as spaces, the line in common unindented",
       "run: build\n\t$(DIR)/server --port $(PORT)\n\ntest:\n\tctest\n", "run: build\n    $(DIRS)/server --port $(PORT)\n\n",
       "run: build\n    @echo start\n    $(DIR)/server --port $(PORT)\n\n",
       "run: build\n\t@echo start\n\t$(DIR)/server --port $(PORT)\n\ntest:\n\tctest\n", EditMatchLevel::Fuzzy},
      {"unicode, exact", "名前 = 'é'\nprint(名前)\n", "print(名前)", "print(名前, 'ü')",
       "名前 = 'é'\nprint(名前, 'ü')\n"},
      {"unicode, fuzzy", "def grüße():\n    texte = ['héllo', 'wörld']\n    return 'straße'\n",
       "def grüße():\n    texte = ['hello', 'wörld']\n    return 'straße'\n", "def grüße():\n    return 'ß'\n",
       "def grüße():\n    return 'ß'\n", EditMatchLevel::Fuzzy},

      {"empty old_text", "a\n", "", "b\n", "", {}, "old_text is empty"},
      {"ambiguous exactly", "x = 1\ny = 2\nx = 1\n", "x = 1\n", "x = 3\n", "", {},
       "old_text matches 2 places (lines 1, 3); include more surrounding lines so it matches one"},
      {"ambiguous twice on one line", "f(a); f(a);\n", "f(a)", "g", "", {}, "matches 2 places (line 1)"},
      {"ambiguous once indentation is ignored", "if a:\n  b()\n  c()\nif d:\n    b()\n    c()\n", "b()\nc()\n",
       "e()\n", "", {},
       "old_text matches 2 places once indentation and trailing spaces are ignored (lines 2, 5); include more "
       "surrounding lines so it matches one"},
      {"ambiguous when fuzzy",
       "def f():\n    a = 1\n    b = 2\n    return a\ndef g():\n    a = 1\n    b = 3\n    return a\n",
       "    a = 1\n    b = 4\n    return a\n", "    return 0\n", "", {},
       "old_text matches no place exactly but resembles 2 places (lines 2-4, 6-8); include more surrounding lines"},
      {"nothing close", kPyClass, "def f(self):\n    count = len(self.items)\n    return count\n", "x\n", "", {},
       "old_text matches nothing in the file; the closest is lines "},
      {"reworded first line is not a match", kPyClass,
       "    def f(this):\n        total = 0\n        for item in self.items:\n", "x\n", "", {},
       "the closest is lines 2-4"},
      {"too different to be a fuzzy match", "a = 1\nb = 2\nc = 3\nd = 4\n", "a = 1\nb = compute(a)\nc = 3\nd = 4\n",
       "x\n", "", {}, "the closest is lines 1-4"},
      {"empty file", "", "a\n", "b\n", "", {}, "the file is empty"},
  };
  for (const EditCase& c : cases) {
    const TextEditOutcome out = apply_text_edit(c.text, c.old_text, c.new_text);
    // The level is not compared for a refusal, which is why those rows pass {} for it. The error
    // is compared as a substring, so a row can give the part that matters and need not spell out
    // the whole message.
    if (c.want.empty()) {
      EXPECT_FALSE(out.applied) << c.name << ": applied as\n" << out.text;
      EXPECT_NE(out.error.find(c.error), std::string::npos) << c.name << ": " << out.error;
      continue;
    }
    // A wrongly refused edit ends the whole table here, since ASSERT returns from the test; the
    // EXPECT checks let later rows run.
    ASSERT_TRUE(out.applied) << c.name << ": " << out.error;
    EXPECT_EQ(out.text, c.want) << c.name;
    // Checked apart from the text, because a looser level could produce the same text and hide
    // that a stricter one stopped matching.
    EXPECT_EQ(out.level, c.level) << c.name;
  }
}

TEST(ApplyTextEdit, ReportsTheReplacedLines) {
  const TextEditOutcome exact = apply_text_edit("a\nb\nc\nd\n", "c\nd", "x");
  EXPECT_EQ(exact.first_line, 3u);
  EXPECT_EQ(exact.last_line, 4u);
  const TextEditOutcome fuzzy =
      apply_text_edit(kPyClass, "for item in self.items:\n  total += item.cost\nreturn total\n", "pass\n");
  ASSERT_TRUE(fuzzy.applied) << fuzzy.error;
  EXPECT_EQ(fuzzy.first_line, 4u);
  EXPECT_EQ(fuzzy.last_line, 6u);
}

TEST(ApplyTextEdit, NothingCloseShowsTheClosestLines) {
  const std::string text = "int main() {\n  int count = 0;\n  return count;\n}\n";
  const TextEditOutcome out = apply_text_edit(text, "  int number = 0;\n  return number;\n", "");
  ASSERT_FALSE(out.applied);
  EXPECT_NE(out.error.find("lines 2-3"), std::string::npos) << out.error;
  // The refusal quotes the file's own lines with their indentation, so the next old_text can be
  // taken from them.
  EXPECT_NE(out.error.find("  int count = 0;\n  return count;\n"), std::string::npos) << out.error;
}

TEST(ApplyTextEdit, ManyCandidatesAreCountedAndTheListCut) {
  std::string text;
  // Fifteen matches are five more than the ten line numbers the message lists.
  for (int i = 0; i < 15; ++i) text += "x = 1\n";
  const TextEditOutcome out = apply_text_edit(text, "x = 1\n", "y\n");
  ASSERT_FALSE(out.applied);
  EXPECT_NE(out.error.find("matches 15 places (lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 5 more)"), std::string::npos)
      << out.error;
  // Places on one line are one line of the list, past the listed ones too.
  std::string twice;
  // Twelve lines with two matches each make 24 places on 12 lines. Ten lines are listed, so the
  // rest is 12 - 10 = 2, counted in lines and not in places.
  for (int i = 0; i < 12; ++i) twice += "f(a); f(a);\n";
  const TextEditOutcome two = apply_text_edit(twice, "f(a)", "g");
  EXPECT_NE(two.error.find("matches 24 places (lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more)"), std::string::npos)
      << two.error;
}

// First and last lines found everywhere would have the fuzzy level compare
// every pairing of them: it stops, and says what to do instead.
TEST(ApplyTextEdit, AnchorsFoundEverywhereGiveUpWithAReason) {
  std::string text, old_text;
  for (int i = 0; i < 5000; ++i) text += "  v = 1\n";
  // The odd line in the middle occurs nowhere in the file, which rules out the exact and
  // whitespace levels. The first and last lines equal every line of the file, so the fuzzy level
  // has thousands of possible starts and ends.
  for (int i = 0; i < 61; ++i) old_text += i == 30 ? "  w = 2\n" : "  v = 1\n";
  const TextEditOutcome out = apply_text_edit(text, old_text, "z\n");
  ASSERT_FALSE(out.applied);
  EXPECT_NE(out.error.find("its first and last lines occur in too many places"), std::string::npos) << out.error;
}

TEST(ApplyTextEdit, ClosestRegionCutsLongLinesOnACharacter) {
  // With its indentation and closing quote the line comes to 4 + 5 + 400 + 1 = 410 bytes, long
  // enough to be cut when quoted.
  std::string line = "a = '";
  for (int i = 0; i < 200; ++i) line += "\u00e9";  // two bytes each
  const std::string text = "def f():\n    " + line + "'\n    return a\n";
  // The last line, return b, is not in the file, so the edit is refused. The text "a = '" is not
  // in old_text, so finding it in the error means the file's line was quoted.
  const TextEditOutcome out = apply_text_edit(text, "def f():\n    b = 1\n    return b\n", "");
  ASSERT_FALSE(out.applied);
  const std::size_t shown = out.error.find("a = '");
  ASSERT_NE(shown, std::string::npos) << out.error;
  const std::size_t end = out.error.find(" ...\n", shown);
  ASSERT_NE(end, std::string::npos) << out.error;
  EXPECT_LT(end - shown, 310u);
  // After the 5 bytes of "a = '" each whole character adds two, so a cut between characters leaves
  // an even number and a cut through one leaves an odd number.
  EXPECT_EQ((end - shown - 5) % 2, 0u) << "cut inside a character";
}

}  // namespace
}  // namespace tavrel
