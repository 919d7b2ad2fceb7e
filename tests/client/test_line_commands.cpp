// What typed lines mean: the client's ":" commands, "/select", and input
// that passes through to the server untouched.
#include "client/line_commands.h"

#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

// Checks how a typed line becomes a command value and how Tab completes a word in it. The parsing
// tests compare the variant returned by parse_line with an expected alternative, so both the kind
// of command and its arguments must match. Bad arguments come back as cmd::Invalid with a message,
// not as input for the server. Completion has two steps: completion_candidates picks the matches,
// and completion_replacement turns them into the text that takes the word's place.
struct LineCase {
  std::string line;
  LineCommand expected;
};

// Outer spaces are dropped, but those inside the text of ":context add" stay, so "file-ab  main
// loop" keeps its double spaces. One line number gives a range of one line: a.py:4 becomes (4, 4).
// "/select" must match as a whole word, or "/selection of words" would never reach the server.
TEST(LineCommands, ParsesTable) {
  const std::vector<LineCase> cases = {
      {"", cmd::Nothing{}},
      {"   ", cmd::Nothing{}},
      {"how do I sort a list?", cmd::MainInput{"how do I sort a list?"}},
      {"/edit make it faster", cmd::MainInput{"/edit make it faster"}},
      {"/config", cmd::MainInput{"/config"}},
      {":retry 3", cmd::Retry{3}},
      {"  :retry 3  ", cmd::Retry{3}},
      {":delete 0", cmd::Delete{0}},
      {":undo 2", cmd::Undo{2}},
      {":logs 5", cmd::Logs{5}},
      {":clear", cmd::Clear{}},
      {":quit", cmd::Quit{}},
      {":q", cmd::Quit{}},
      {":help", cmd::Help{}},
      {":context", cmd::ContextList{}},
      {":context add main", cmd::ContextAdd{"main"}},
      {":context add  file-ab  main  loop ", cmd::ContextAdd{"file-ab  main  loop"}},
      {":history", cmd::History{}},
      {":context rm code-1 code-2", cmd::ContextRemove{{"code-1", "code-2"}}},
      {":context edit code-1", cmd::ContextEdit{{"code-1"}}},
      {":context edit", cmd::ContextEdit{{}}},
      {":select", cmd::SelectShow{}},
      {":select clear", cmd::SelectClear{}},
      {":select src/a.py:3-7", cmd::SelectSet{{{"src/a.py", std::make_pair(3, 7)}}}},
      {":select a.py:4 b.py", cmd::SelectSet{{{"a.py", std::make_pair(4, 4)}, {"b.py", std::nullopt}}}},
      {"/select a.py:1-2", cmd::SelectSet{{{"a.py", std::make_pair(1, 2)}}}},
      {"/selection of words", cmd::MainInput{"/selection of words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
}

// Line numbers start at 1 and a range may not run backwards, so 0-2 and 5-2 are refused. Commands
// without arguments, such as ":clear", refuse extra words.
TEST(LineCommands, RefusesMalformedCommands) {
  for (const std::string line : {":retry", ":retry x", ":retry -1", ":retry 1 2", ":undo", ":frobnicate", ":",
                                 ":clear now", ":select a.py:5-2", ":select a.py:0-2", ":select :3-4",
                                 ":select a.py:3-x", ":context add", ":context rm", ":context zap", ":history 3"}) {
    const auto parsed = parse_line(line);
    // std::get throws on the wrong alternative, so the kind is asserted first.
    ASSERT_TRUE(std::holds_alternative<cmd::Invalid>(parsed)) << line;
    EXPECT_FALSE(std::get<cmd::Invalid>(parsed).message.empty()) << line;
  }
}

// With true as the second argument the slash form passes through as input, while ":select" is
// still handled by the client.
TEST(LineCommands, ServerSelectCommandWins) {
  EXPECT_EQ(parse_line("/select a.py:1-2", true), LineCommand(cmd::MainInput{"/select a.py:1-2"}));
  EXPECT_EQ(parse_line(":select a.py:1-2", true), LineCommand(cmd::SelectSet{{{"a.py", std::make_pair(1, 2)}}}));
}

// The range is looked for after the last colon, so "C:" stays in the name. "draft.md" is no range,
// so the whole text is the name.
TEST(LineCommands, FileNamesWithColons) {
  std::string error;
  auto span = parse_line_span("C:dir/x.py:2-3", error);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->file, "C:dir/x.py");
  EXPECT_EQ(span->lines, std::make_pair(std::int64_t{2}, std::int64_t{3}));
  span = parse_line_span("notes:draft.md", error);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->file, "notes:draft.md");
  EXPECT_FALSE(span->lines);
}

TEST(LineCommands, TabOffersCommandsAtTheStartAndFilesAfterSelectAndContextAdd) {
  const std::vector<std::string> commands = {":select", ":context", ":clear", "/edit"};
  const std::vector<std::string> files = {"README.md", "main.py", "src/main.cpp", "src/util.py", "tests/test_main.py"};
  struct Case {
    std::string line;  // the word being completed is its last one
    std::vector<std::string> candidates;
    std::string replacement;
  };
  // A match at the start of the path beats one on the name inside a folder: "ma" gives main.py but
  // not src/main.cpp. Without candidates the typed word comes back unchanged.
  const std::vector<Case> cases = {
      {":c", {":context", ":clear"}, ":c"},
      {":se", {":select"}, ":select"},
      {":select ma", {"main.py"}, "main.py"},
      {":select src/", {"src/main.cpp", "src/util.py"}, "src/"},
      // By the start of the name inside a folder: one match takes its path.
      {":select util", {"src/util.py"}, "src/util.py"},
      {":context add test", {"tests/test_main.py"}, "tests/test_main.py"},
      {":context add mai", {"main.py"}, "main.py"},
      {"/select a.py:1-2 src/u", {"src/util.py"}, "src/util.py"},
      {":context add src/x", {}, "src/x"},
      // Anywhere else a file name is not wanted.
      {":context rm ma", {}, "ma"},
      {"what does ma", {}, "ma"},
      {":select zzz", {}, "zzz"},
  };
  for (const auto& c : cases) {
    // In ":select ma" the last space is at 7, so the word starts at 8.
    const std::size_t start = c.line.rfind(' ') == std::string::npos ? 0 : c.line.rfind(' ') + 1;
    const std::string word = c.line.substr(start);
    const auto got = completion_candidates(c.line, start, word, commands, files);
    EXPECT_EQ(got, c.candidates) << c.line;
    EXPECT_EQ(completion_replacement(word, got), c.replacement) << c.line;
  }
  // Several matches by name only: their shared start is shorter than the word.
  const std::vector<std::string> two = {"a/main.py", "b/main.rs"};
  // The two paths have no common start, so putting it in would erase the typed "main".
  EXPECT_EQ(completion_replacement("main", completion_candidates(":select main", 8, "main", commands, two)), "main");
}

TEST(LineCommands, HelpListsEveryCommand) {
  const std::string help = local_help_text();
  for (const auto& c : local_commands()) EXPECT_NE(help.find(c.usage), std::string::npos) << c.name;
}

}  // namespace
}  // namespace tavrel::client
