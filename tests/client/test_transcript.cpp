// The transcript prints only what is new in each full state: entries with
// their index and depth, answers growing in place, errors with a hint.
#include "client/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/console.h"
#include "client/terminal_screen.h"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

// One timeline entry as the server's JSON has it. Tests that need another member, such as hide or
// deleted, set it on the returned object.
json::object node(std::string name, std::string description, bool active, int depth = 0) {
  return json::object{{"step", json::object{{"name", name}, {"hide", false}, {"description", description}}},
                      {"observation", nullptr},
                      {"depth", depth},
                      {"deleted", false},
                      {"active", active},
                      {"logs", json::array()}};
}

// The text goes in as description and as user_input, and the entry prints as "> text" without a
// name. Having user_input is not enough for that: the edit entries further down have it too and
// print under their name.
json::object user(std::string text) {
  auto n = node("User Input", text, false);
  n["step"].as_object()["user_input"] = text;
  return n;
}

// The error sits in the observation and the description stays, so an entry can have both an answer
// and an error. A failed entry has ended, hence active is cleared.
json::object failed(json::object n, std::string title, std::string error) {
  n["observation"] = json::object{{"title", title}, {"error", error}};
  n["active"] = false;
  return n;
}

// The last node is made current, so no entry counts as undone; at_current() moves it for tests
// that need that. The size is cast before 1 is taken off, so no nodes give -1. Going through
// read_state() gives the transcript what a client would have.
StateView state(std::vector<json::object> nodes, bool active = false) {
  json::array timeline;
  for (auto& n : nodes) timeline.push_back(n);
  return read_state(json::object{
      {"history", json::object{{"timeline", timeline}, {"current_index", static_cast<int>(nodes.size()) - 1}}},
      {"active", active},
      {"user_input_queue", json::array()},
      {"slash_commands", json::array{json::object{{"name", "edit"}, {"description", "Edit code"}}}},
      {"adding_highlighted_code", false},
      {"selected_context_items", json::array()}});
}

TEST(Transcript, StreamsAnAnswerInPlace) {
  Transcript t{Style(false)};
  std::string out;
  out += t.update(state({user("what?")}, true)).out;
  EXPECT_EQ(out, "[0] > what?\n");
  out += t.update(state({user("what?"), node("Chat", "Hel", true)}, true)).out;
  out += t.update(state({user("what?"), node("Chat", "Hello wor", true)}, true)).out;
  // "Hello wor" has no line break yet, so the cursor is still behind it.
  EXPECT_FALSE(t.at_line_start());
  // Each state carries the whole answer, and only what goes beyond the printed part comes out:
  // "Hel", then "lo wor", then "ld." and the next line. The end of the entry adds the last line
  // break.
  out += t.update(state({user("what?"), node("Chat", "Hello world.\nBye", false)})).out;
  EXPECT_EQ(out, "[0] > what?\n[1] Chat\n    Hello world.\n    Bye\n");
  // The same state again prints nothing.
  EXPECT_EQ(t.update(state({user("what?"), node("Chat", "Hello world.\nBye", false)})).out, "");
}

// The final text is shorter than what was printed, by white space alone. It must not pass for a
// changed answer and be printed anew, nor get a second line break at its end.
TEST(Transcript, AnswerCutBackAtTheEndIsNotPrintedAgain) {
  Transcript t{Style(false)};
  std::string out = t.update(state({node("Chat", "Done. \n", true)}, true)).out;
  out += t.update(state({node("Chat", "Done.", false)})).out;
  EXPECT_EQ(out, "[0] Chat\n    Done. \n");
  auto answer = Transcript::answer_only(0);
  out = answer.update(state({node("Chat", "Done. \n", true)}, true)).out;
  out += answer.update(state({node("Chat", "Done.", false)})).out;
  EXPECT_EQ(out, "Done. \n");
}

TEST(Transcript, TextAfterOtherLinesSaysWhichEntryItContinues) {
  Transcript t{Style(false)};
  t.update(state({node("Edit", "", true)}, true));
  // A status line or a diff came between: the entry's later text is told apart.
  t.interrupted();
  // The header was already printed by the first update, so it is repeated with a mark instead of
  // leaving the text under foreign lines.
  EXPECT_EQ(t.update(state({node("Edit", "Summary.", false)})).out, "[0] Edit (continued)\n    Summary.\n");
  // In the middle of a line the line goes on below the other lines, whole.
  t.update(state({node("Edit", "Summary.", false), node("Chat", "Hel", true)}, true));
  t.interrupted();
  // Only the two new letters come, with no header and no indentation, because they belong to a
  // line already begun.
  EXPECT_EQ(t.update(state({node("Edit", "Summary.", false), node("Chat", "Hello", false)})).out, "lo\n");
}

TEST(Transcript, SubStepsAreIndentedByDepth) {
  Transcript t{Style(false)};
  const std::string out =
      t.update(state({node("Edit", "", true), node("Write file", "done", false, 1)}, true)).out;
  // Each depth moves an entry two columns in, and its text stands four further: six for the entry
  // at depth 1.
  EXPECT_EQ(out, "[0] Edit\n  [1] Write file\n      done\n");
}

TEST(Transcript, InterleavedEntriesSayWhichOneContinues) {
  Transcript t{Style(false)};
  t.update(state({node("A", "first", true), node("B", "", true)}, true));
  const std::string out = t.update(state({node("A", "first more", true), node("B", "", true)}, true)).out;
  // B's header was printed last, so A has to be named again. Of the five spaces four are
  // indentation and one belongs to " more".
  EXPECT_THAT(out, HasSubstr("[0] A (continued)\n     more"));
}

TEST(Transcript, ErrorsShowTitleMessageAndRetryHint) {
  Transcript t{Style(false)};
  t.update(state({user("hi"), node("Chat", "", true)}, true));
  const std::string trace =
      "Traceback (most recent call last):\n  frame 1\n  frame 2\n  frame 3\n  frame 4\n  frame 5\n  frame 6\n"
      "ModelError: the model server answered 500\n";
  std::string out = t.update(state({user("hi"), failed(node("Chat", "", false), "Model error", trace)})).out;
  EXPECT_THAT(out, HasSubstr("Error: Model error\n"));
  EXPECT_THAT(out, HasSubstr("ModelError: the model server answered 500\n"));
  // Of the whole trace just the last line is kept, as it holds the message.
  EXPECT_THAT(out, Not(HasSubstr("frame")));
  EXPECT_THAT(out, Not(HasSubstr("Traceback")));
  EXPECT_THAT(out, HasSubstr(":retry 1"));
  // Retried: the error goes, the entry runs again and streams anew.
  out = t.update(state({user("hi"), node("Chat", "", true)}, true)).out;
  // Running again also resets how much of the entry counts as printed; otherwise part of the new
  // answer would be taken for text already shown.
  EXPECT_EQ(out, "[1] running Chat again\n");
  out = t.update(state({user("hi"), node("Chat", "Fine now", false)})).out;
  EXPECT_THAT(out, HasSubstr("Fine now"));
}

TEST(Transcript, ErrorsNeverShowTheServersInnerText) {
  struct Case {
    std::string title;
    std::string error;
    std::vector<std::string> shown;      // lines that must be there
    std::vector<std::string> not_shown;  // texts that must not
  };
  // C++ type names and stack traces are dropped, also behind "Caused by:". A title that is nothing
  // but a type name gives way to "The step failed", while the kind of a Python error stays.
  const std::vector<Case> cases = {
      {"Context provider with title nope not found",
       "std::invalid_argument: Context provider with title nope not found\n",
       {"Error: Context provider with title nope not found\n"},
       {"std::", "invalid_argument"}},
      {"Could not read the file",
       "tavrel::TavrelCustomException: Could not read the file\nCaused by: std::out_of_range: index 7\n"
       "Stack trace (most recent call first):\n 0# tavrel::Foo::bar() at /src/x.cpp:10\n 1# main\n",
       {"Caused by: index 7\n"},
       {"std::", "tavrel::", "Stack trace", "0#", "x.cpp"}},
      {"boost::wrapexcept<std::runtime_error>", "boost::wrapexcept<std::runtime_error>: the socket broke\n",
       {"Error: The step failed\n", "the socket broke\n"},
       {"boost::", "wrapexcept"}},
      // A script's own error keeps its kind: the author wrote it.
      {"Error in config.py", "Traceback (most recent call last):\n  File \"config.py\", line 3\n    x = 1/0\n"
                             "ZeroDivisionError: division by zero\n",
       {"ZeroDivisionError: division by zero\n"},
       {"Traceback", "line 3"}},
  };
  for (const auto& c : cases) {
    Transcript t{Style(false)};
    const std::string out = t.update(state({user("hi"), failed(node("Chat", "", false), c.title, c.error)})).out;
    for (const auto& s : c.shown) EXPECT_THAT(out, HasSubstr(s)) << c.error;
    for (const auto& s : c.not_shown) EXPECT_THAT(out, Not(HasSubstr(s))) << c.error;
    EXPECT_THAT(out, HasSubstr("Type :retry 1 to run it again")) << c.error;
    // The answer-only form (pipes) shows the same on standard error.
    auto answer = Transcript::answer_only(1);
    const std::string err = answer.update(state({user("hi"), failed(node("Chat", "", false), c.title, c.error)})).err;
    // Only the unwanted texts are looked for here, since this form words an error without the full
    // transcript's hint.
    for (const auto& s : c.not_shown) EXPECT_THAT(err, Not(HasSubstr(s))) << c.error;
  }
}

TEST(Transcript, TitleAndLateTextOfAnEntryShowAfterIt) {
  Transcript t{Style(false)};
  std::string out = t.update(state({user("q"), node("Generating Response...", "Hello th", true)}, true)).out;
  // Renamed while still writing: the answer's line is not broken.
  out += t.update(state({user("q"), node("Greeting", "Hello there", true)}, true)).out;
  // The new name is held back while the answer's line is open, for a "titled" line would cut it in
  // two.
  EXPECT_EQ(out, "[0] > q\n[1] Generating Response...\n    Hello there");
  out = t.update(state({user("q"), node("Greeting", "Hello there.", false)})).out;
  // The rest of the answer comes first and ends its line; then the title is told, once, as the
  // same state again prints nothing.
  EXPECT_EQ(out, ".\n[1] titled Greeting\n");
  EXPECT_EQ(t.update(state({user("q"), node("Greeting", "Hello there.", false)})).out, "");

  // An edit (it keeps the user's words too) whose summary and title come
  // after it ended, below a later entry.
  auto edit = [](std::string name, std::string description) {
    // Depth 1 puts the edit below the question that started it.
    auto n = node(std::move(name), std::move(description), false, 1);
    n["step"].as_object()["user_input"] = " use logging";
    return n;
  };
  Transcript e{Style(false)};
  out = e.update(state({user("/edit x"), edit("Edit code", ""), user("next")})).out;
  EXPECT_EQ(out, "[0] > /edit x\n  [1] Edit code\n[2] > next\n");
  out = e.update(state({user("/edit x"), edit("Use logging", "Replaced print with logging."), user("next")})).out;
  // The late text comes under the old name, the one the reader has seen, and the new title
  // follows. Both lines keep the entry's indentation of two columns.
  EXPECT_EQ(out, "  [1] Edit code (continued)\n      Replaced print with logging.\n  [1] titled Use logging\n");
}

TEST(Transcript, HiddenDeletedAndCleared) {
  Transcript t{Style(false)};
  auto hidden = node("Welcome", "secret steps", false);
  hidden["step"].as_object()["hide"] = true;
  std::string out = t.update(state({hidden, node("Chat", "answer", false)})).out;
  EXPECT_THAT(out, Not(HasSubstr("Welcome")));
  // The hidden entry still takes up index 0, so the numbers shown stay those that commands such as
  // :retry need.
  EXPECT_THAT(out, HasSubstr("[1] Chat"));
  auto deleted = node("Chat", "answer", false);
  deleted["deleted"] = true;
  out = t.update(state({hidden, deleted})).out;
  // Lines already printed are not taken back, so the deletion is told as a line of its own.
  EXPECT_EQ(out, "[1] deleted\n");
  out = t.update(state({})).out;
  EXPECT_EQ(out, "(history cleared)\n");
  out = t.update(state({node("Chat", "again", false)})).out;
  // Clearing also forgets what was printed; without that the new entry 0 would be compared with
  // the old one.
  EXPECT_EQ(out, "[0] Chat\n    again\n");
}

TEST(Transcript, StateTextIsInertOnlyTheClientsOwnStylingStays) {
  Transcript t{Style(true)};
  // Control characters sit in each place where state text is printed: the question, a name, an
  // answer, an error's title and its message.
  const auto s = state({user("hi\x1b]0;pwned\x07"), node("Title\x1b[2J", "SAFE\rEVIL\x1b[H\u202e", false),
                        failed(node("Chat", "", false), "Bad\x1b[31m", "line\x1b[1A")});
  const std::string out = t.update(s).out;
  for (const auto* shown : {"hi^[]0;pwned^G", "Title^[[2J", "SAFE␍EVIL^[[H<U+202E>", "Bad^[[31m", "line^[[1A"})
    EXPECT_THAT(out, HasSubstr(shown));
  // The only escape sequences left are the client's colours.
  std::string rest = out;
  // The sequences the client itself uses are cut out, so any ESC left over came from the state.
  // The red one also occurs in the error's title, and a raw copy there would be cut out too; the
  // check above for "Bad^[[31m" covers that.
  for (const auto* own : {"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[36m"})
    for (auto at = rest.find(own); at != std::string::npos; at = rest.find(own)) rest.erase(at, std::string(own).size());
  EXPECT_THAT(rest, Not(HasSubstr("\x1b"))) << rest;
  EXPECT_THAT(rest, Not(HasSubstr("\r")));
  EXPECT_THAT(rest, Not(HasSubstr("\x07")));
  // Streamed in pieces: the same.
  Transcript streamed{Style(false)};
  // The carriage return ends the first piece and is printed as a longer visible sign. What was
  // printed must therefore be counted in the state's text, not in the output, for the second piece
  // to be just "EVIL".
  std::string piecewise = streamed.update(state({node("Chat", "SAFE\r", true)}, true)).out;
  piecewise += streamed.update(state({node("Chat", "SAFE\rEVIL", false)})).out;
  EXPECT_EQ(piecewise, "[0] Chat\n    SAFE␍EVIL\n");
}

// Works on its own copy, so the nodes stay the same and only the current entry moves.
StateView at_current(StateView s, std::int64_t current) {
  s.current_index = current;
  return s;
}

TEST(Transcript, UndoneEntriesAreMarkedAndNewOnesGoBeforeThem) {
  Transcript t{Style(false)};
  const auto q1 = user("first");
  const auto a1 = node("Chat", "one", false);
  const auto q2 = user("second");
  const auto a2 = node("Chat", "two", false);
  std::string out = t.update(state({q1, a1, q2, a2})).out;
  // Stepped back to entry 1: 2 and 3 are undone (each once).
  out = t.update(at_current(state({q1, a1, q2, a2}), 1)).out;
  // Entries behind the current one count as undone, here 2 and 3.
  EXPECT_EQ(out, "[2] undone\n[3] undone\n");
  EXPECT_EQ(t.update(at_current(state({q1, a1, q2, a2}), 1)).out, "");
  // A new question lands after entry 1; the undone ones move up.
  out = t.update(at_current(state({q1, a1, user("third"), q2, a2}), 2)).out;
  // The old entries 2 and 3 are recognised at their new places and not printed again. Their new
  // numbers are told before the new [2] appears, so that number does not seem to stand for two
  // entries.
  EXPECT_EQ(out, "(the undone entries are now [3] to [4])\n[2] > third\n");
}

TEST(Transcript, ColoursOnlyWhenAsked) {
  Transcript plain{Style(false)};
  Transcript coloured{Style(true)};
  const auto s = state({user("q"), failed(node("Chat", "", false), "Broken", "Broken")});
  EXPECT_THAT(plain.update(s).out, Not(HasSubstr("\x1b[")));
  const std::string c = coloured.update(s).out;
  EXPECT_THAT(c, HasSubstr("\x1b[31m"));
  EXPECT_THAT(c, HasSubstr("\x1b[0m"));
}

TEST(Transcript, AnswerOnlyFormForPipes) {
  // The number is the first index to print, so the welcome and the question, 0 and 1, are left
  // out.
  auto t = Transcript::answer_only(2);
  std::string out;
  out += t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Ans", true)}, true)).out;
  out += t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Answer.", false),
                         node("Note", "More.", false)}))
             .out;
  // No headers and no indentation, a blank line between two entries, and no line break added at
  // the end.
  EXPECT_EQ(out, "Answer.\n\nMore.");
  const auto text = t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Answer.", false),
                                    failed(node("Note", "More.", false), "Oops", "it broke")}));
  // The answers have not changed, so nothing more goes to standard output, and the error does not
  // mix with what a pipe reads.
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Error: Oops\n  it broke\n");
}

TEST(ReadState, ToleratesMissingAndWrongMembers) {
  // A member of the wrong type is read like a missing one and does not make the whole state fail.
  const auto s = read_state(json::parse(
      R"({"history": {"timeline": [{"step": 3}, {"depth": "x", "observation": {"text": "ok"}}]}, "active": "yes"})"));
  ASSERT_EQ(s.timeline.size(), 2u);
  EXPECT_EQ(s.timeline[0].name, "");
  EXPECT_TRUE(s.timeline[1].has_observation);
  // An observation without a title or error is an ordinary result, not a failure.
  EXPECT_FALSE(s.timeline[1].error_title);
  // A missing index must be -1, no entry, since 0 would make the first entry current.
  EXPECT_EQ(s.current_index, -1);
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(read_state(json::value(nullptr)).timeline.empty());
}

// What the screen writes, read back from a pipe.
class ScreenOutput {
 public:
  ScreenOutput() {
    // Without a pipe the descriptors would hold no valid value, so the constructor throws. The
    // reading end is then set not to block.
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~ScreenOutput() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The writing end stays owned by this class, so the screen must not write to it after this
  // object is gone.
  int fd() const { return fds_[1]; }
  // Empties the pipe, so each check sees just the bytes written since the last call. The writing
  // end is still open, so a blocking read would wait for ever on an empty pipe; here it returns -1
  // and the loop ends.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(TerminalScreen, EraseGoesUpOnlyAsFarAsTheLastDrawWent) {
  // 80 columns by 24 rows off a terminal.
  ScreenOutput pipe;
  TerminalScreen screen(Style(false), pipe.fd());
  screen.set_live({"diff 1", "diff 2"});
  screen.add_output("answer so f");
  screen.draw();
  EXPECT_EQ(pipe.take(), "diff 1\ndiff 2\nanswer so f\n");
  // The block grows before it is drawn again: the rows on the screen are
  // still the three drawn, and the lines above them are the transcript's.
  screen.set_live({"diff 1", "diff 2", "diff 3", "diff 4", std::string(100, 'x')});
  // 98 columns take two rows of 80, and the cursor is on the second: one row up for the input and
  // three for what was drawn make the four expected.
  screen.erase(8 + 90);  // the prompt and a typed line that wrapped once
  EXPECT_EQ(pipe.take(), "\r\x1b[4A\x1b[J");
  screen.draw();
  pipe.take();
  screen.erase(8);
  // The last of the five lines wraps, so the block takes six rows and the unfinished answer one,
  // seven in all. The input fits its row and adds none.
  EXPECT_EQ(pipe.take(), "\r\x1b[7A\x1b[J");
  // Nothing drawn: only the input line's own rows.
  screen.erase(8);
  // The erase before this one also forgot the drawn rows, so the cursor does not go up into the
  // transcript.
  EXPECT_EQ(pipe.take(), "\r\x1b[J");
  // Ended by the line editor: the typed line goes too.
  screen.take_live();
  screen.draw();
  pipe.take();
  // This takes rows, not columns, and the cursor is already below the typed line: its two rows and
  // the one of the unfinished answer make three.
  screen.erase_above_ended_line(2);
  EXPECT_EQ(pipe.take(), "\r\x1b[3A\x1b[J");
}

TEST(TerminalScreen, LiveBlockLeavesRoomForTheUnfinishedLineAndTheInput) {
  ScreenOutput pipe;
  TerminalScreen screen(Style(false), pipe.fd());
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("line {}", i));
  screen.set_live(lines);
  screen.add_output(std::string(800, 'a'));  // ten rows of an unfinished line
  // Ten rows for the unfinished line and one for the input leave the block 13 of the 24.
  screen.draw();
  const std::string drawn = pipe.take();
  // 24 rows: the block's rows, the unfinished line's and the input line fit.
  const auto block_rows = static_cast<std::size_t>(std::count(drawn.begin(), drawn.end(), '\n')) - 1;
  // One line break was taken off the count for the end of the unfinished line, which is not part
  // of the block.
  EXPECT_LE(block_rows + rows_of(800, 80) + 1, 24u) << drawn;
  EXPECT_THAT(drawn, HasSubstr("more lines above"));
  // The end of the block is kept and the lines cut are the first ones, for which the note about
  // lines above stands.
  EXPECT_THAT(drawn, HasSubstr("line 39\n"));
}

TEST(ConsoleWidth, CountsVisibleColumns) {
  EXPECT_EQ(visible_width("abc"), 3u);
  EXPECT_EQ(visible_width("\x1b[1;36mabc\x1b[0m"), 3u);
  // The \1 marks around the colours take no column, and é is two bytes but one column.
  EXPECT_EQ(visible_width("\1\x1b[33m\1héllo\1\x1b[0m\1"), 5u);
  // An empty line still takes a row, and a line that just fills its row does not begin another; 81
  // columns do.
  EXPECT_EQ(rows_of(0, 80), 1u);
  EXPECT_EQ(rows_of(80, 80), 1u);
  EXPECT_EQ(rows_of(81, 80), 2u);
}

}  // namespace
}  // namespace tavrel::client
