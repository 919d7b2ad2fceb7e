// The transcript prints only what is new in each full state: entries with
// their index and depth, answers growing in place, errors with a hint.
#include "client/transcript.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/console.h"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

json::object node(std::string name, std::string description, bool active, int depth = 0) {
  return json::object{{"step", json::object{{"name", name}, {"hide", false}, {"description", description}}},
                      {"observation", nullptr},
                      {"depth", depth},
                      {"deleted", false},
                      {"active", active},
                      {"logs", json::array()}};
}

json::object user(std::string text) {
  auto n = node("User Input", text, false);
  n["step"].as_object()["user_input"] = text;
  return n;
}

json::object failed(json::object n, std::string title, std::string error) {
  n["observation"] = json::object{{"title", title}, {"error", error}};
  n["active"] = false;
  return n;
}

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
  EXPECT_FALSE(t.at_line_start());
  out += t.update(state({user("what?"), node("Chat", "Hello world.\nBye", false)})).out;
  EXPECT_EQ(out, "[0] > what?\n[1] Chat\n    Hello world.\n    Bye\n");
  // The same state again prints nothing.
  EXPECT_EQ(t.update(state({user("what?"), node("Chat", "Hello world.\nBye", false)})).out, "");
}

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

TEST(Transcript, SubStepsAreIndentedByDepth) {
  Transcript t{Style(false)};
  const std::string out =
      t.update(state({node("Edit", "", true), node("Write file", "done", false, 1)}, true)).out;
  EXPECT_EQ(out, "[0] Edit\n  [1] Write file\n      done\n");
}

TEST(Transcript, InterleavedEntriesSayWhichOneContinues) {
  Transcript t{Style(false)};
  t.update(state({node("A", "first", true), node("B", "", true)}, true));
  const std::string out = t.update(state({node("A", "first more", true), node("B", "", true)}, true)).out;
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
  EXPECT_THAT(out, HasSubstr("..."));
  EXPECT_THAT(out, Not(HasSubstr("Traceback")));
  EXPECT_THAT(out, HasSubstr(":retry 1"));
  // Retried: the error goes, the entry runs again and streams anew.
  out = t.update(state({user("hi"), node("Chat", "", true)}, true)).out;
  EXPECT_EQ(out, "[1] running Chat again\n");
  out = t.update(state({user("hi"), node("Chat", "Fine now", false)})).out;
  EXPECT_THAT(out, HasSubstr("Fine now"));
}

TEST(Transcript, HiddenDeletedAndCleared) {
  Transcript t{Style(false)};
  auto hidden = node("Welcome", "secret steps", false);
  hidden["step"].as_object()["hide"] = true;
  std::string out = t.update(state({hidden, node("Chat", "answer", false)})).out;
  EXPECT_THAT(out, Not(HasSubstr("Welcome")));
  EXPECT_THAT(out, HasSubstr("[1] Chat"));
  auto deleted = node("Chat", "answer", false);
  deleted["deleted"] = true;
  out = t.update(state({hidden, deleted})).out;
  EXPECT_EQ(out, "[1] deleted\n");
  out = t.update(state({})).out;
  EXPECT_EQ(out, "(history cleared)\n");
  out = t.update(state({node("Chat", "again", false)})).out;
  EXPECT_EQ(out, "[0] Chat\n    again\n");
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
  auto t = Transcript::answer_only(2);
  std::string out;
  out += t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Ans", true)}, true)).out;
  out += t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Answer.", false),
                         node("Note", "More.", false)}))
             .out;
  EXPECT_EQ(out, "Answer.\n\nMore.");
  const auto text = t.update(state({node("Welcome", "old", false), user("q"), node("Chat", "Answer.", false),
                                    failed(node("Note", "More.", false), "Oops", "it broke")}));
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Error: Oops\n  it broke\n");
}

TEST(ReadState, ToleratesMissingAndWrongMembers) {
  const auto s = read_state(json::parse(
      R"({"history": {"timeline": [{"step": 3}, {"depth": "x", "observation": {"text": "ok"}}]}, "active": "yes"})"));
  ASSERT_EQ(s.timeline.size(), 2u);
  EXPECT_EQ(s.timeline[0].name, "");
  EXPECT_TRUE(s.timeline[1].has_observation);
  EXPECT_FALSE(s.timeline[1].error_title);
  EXPECT_EQ(s.current_index, -1);
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(read_state(json::value(nullptr)).timeline.empty());
}

TEST(ConsoleWidth, CountsVisibleColumns) {
  EXPECT_EQ(visible_width("abc"), 3u);
  EXPECT_EQ(visible_width("\x1b[1;36mabc\x1b[0m"), 3u);
  EXPECT_EQ(visible_width("\1\x1b[33m\1héllo\1\x1b[0m\1"), 5u);
  EXPECT_EQ(rows_of(0, 80), 1u);
  EXPECT_EQ(rows_of(80, 80), 1u);
  EXPECT_EQ(rows_of(81, 80), 2u);
}

}  // namespace
}  // namespace tavrel::client
