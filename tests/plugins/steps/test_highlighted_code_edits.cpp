/*
 * Pins down the text handling behind the highlighted-code steps with plain strings, so no IDE or
 * model takes part. A model's reply is parsed into instructions, and an instruction is then
 * located in the ranges that were sent and turned into an edit at file positions. The other tests
 * cut a file around its highlighted text, compare prompt wording and check which paths count as
 * proposed changes. They share no state, so their order does not matter.
 */
#include "plugins/steps/highlighted_code_edits.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/step.h"

namespace tavrel {
namespace {

TEST(ReplacementReply, ParsesBlocksInOrder) {
  const std::string reply =
      "FILEPATH\n/w/a.py\nREPLACE_ME\nx = 1\ny = 2\nREPLACE_WITH\nx = 10\n"
      "FILEPATH\n/w/b.py\nREPLACE_ME\n    return a + b\nREPLACE_WITH";
  const auto edits = parse_replacement_reply(reply);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].filepath, "/w/a.py");
  EXPECT_EQ(edits[0].to_replace, "x = 1\ny = 2");
  EXPECT_EQ(edits[0].replacement, "x = 10");
  EXPECT_EQ(edits[1].filepath, "/w/b.py");
  EXPECT_EQ(edits[1].to_replace, "    return a + b");
  EXPECT_FALSE(edits[1].replacement);  // REPLACE_WITH as the last line: a deletion

  // Text before the first FILEPATH names a file too; a later line wins.
  const auto loose = parse_replacement_reply("Sure!\n/w/a.py\nREPLACE_WITH\nz");
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].filepath, "/w/a.py");
  EXPECT_FALSE(loose[0].to_replace);
  EXPECT_TRUE(parse_replacement_reply("").empty());
}

TEST(ReplacementReply, EditsLandAtFilePositions) {
  std::map<std::string, RangeInFileWithContents> sent;
  // A highlighted range that starts on line 10, column 4.
  sent.insert_or_assign("/w/a.py", RangeInFileWithContents("/w/a.py", Range::from_shorthand(10, 4, 12, 9),
                                                           "x = 1\n    y = 2\n    z = 3"));
  ReplacementInstruction first{"/w/a.py", "x = 1", "x = 10"};
  auto edit = replacement_to_file_edit(first, sent);
  // The snippet is the first line of the range, so the range's start column counts: 4 plus the 5
  // characters of "x = 1" gives column 9.
  EXPECT_EQ(edit->range, Range::from_shorthand(10, 4, 10, 9));
  EXPECT_EQ(edit->replacement, "x = 10");

  ReplacementInstruction later{"/w/a.py", "y = 2\nz = 3", std::nullopt};
  edit = replacement_to_file_edit(later, sent);
  EXPECT_EQ(edit->range, Range::from_shorthand(11, 0, 12, 9));
  EXPECT_EQ(edit->replacement, "");
}

TEST(ReplacementReply, Failures) {
  std::map<std::string, RangeInFileWithContents> sent;
  sent.insert_or_assign("/w/a.py", RangeInFileWithContents("/w/a.py", Range::from_shorthand(0, 0, 1, 0), "x = 1\n"));
  EXPECT_THROW(replacement_to_file_edit({"/w/other.py", "x = 1", "x"}, sent), TavrelCustomException);
  EXPECT_THROW(replacement_to_file_edit({"/w/a.py", std::nullopt, "x"}, sent), TavrelCustomException);
  // A snippet that is not in the sent text raises a different exception type from the two cases
  // above, so it is caught by hand to compare its message.
  try {
    replacement_to_file_edit({"/w/a.py", "nope", "x"}, sent);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Snippet not found in content");
  }
}

TEST(StarCoderSplit, OneOccurrenceOnly) {
  const auto [before, after] = split_file_at_highlight("a\nbb\nc", "bb", "/w/f.py");
  // The line breaks around the highlight stay with the two halves, so before + new code + after
  // rebuilds the file.
  EXPECT_EQ(before, "a\n");
  EXPECT_EQ(after, "\nc");
  struct Case {
    std::string file, contents, title;
  };
  const Case failing[] = {{"a\nx\nx", "x", "Ambiguous selection"},
                          {"a\nb", "", "No Code Selected"},
                          {"a\nb", "zz", "Highlighted code not found"}};
  for (const Case& c : failing) {
    try {
      split_file_at_highlight(c.file, c.contents, "/w/f.py");
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.contents;
    } catch (const TavrelCustomException& e) {
      EXPECT_EQ(e.title, c.title);
      EXPECT_NE(e.message.find("/w/f.py"), std::string::npos);
    }
  }
}

TEST(HighlightedCodeTexts, Prompts) {
  const std::string faster = faster_edit_prompt("```a.py\nx\n```", "do {it}");
  EXPECT_TRUE(faster.starts_with("You will be given code to edit"));
  EXPECT_TRUE(faster.ends_with("Below is the code before changes:\n\n```a.py\nx\n```\n\nThis is the user request: "
                               "\"do {it}\"\nHere is the description of changes to make:\n"));
  EXPECT_NE(faster.find("REPLACE_WITH\n\nYou may need to make multiple edits"), std::string::npos);

  // The 16 spaces are part of the expected text, and {code} has to come out literally, not filled
  // in.
  const std::string pad(16, ' ');
  EXPECT_EQ(solve_traceback_request("Traceback: boom"),
            "I ran into this problem with my Python code:\n\n" + pad + "Traceback: boom\n\n" + pad +
                "Below are the files that might need to be fixed:\n\n" + pad + "{code}\n\n" + pad +
                "This is what the code should be in order to avoid the problem:\n");
}

TEST(DiffsFolder, OnlyFilesDirectlyInIt) {
  const std::string home = std::getenv("HOME");
  EXPECT_TRUE(is_in_diffs_folder(home + "/.tavrel/diffs/a.py"));
  EXPECT_FALSE(is_in_diffs_folder(home + "/.tavrel/diffs/sub/a.py"));
  EXPECT_FALSE(is_in_diffs_folder(home + "/project/a.py"));
}

}  // namespace
}  // namespace tavrel
