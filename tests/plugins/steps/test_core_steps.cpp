// The core steps, run through a started autopilot with the test IDE and the
// scripted model.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/autopilot.h"
#include "libs/util/text/error_format.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/dedent.h"
#include "support/engine_fixture.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;

namespace {

// The markers are found anywhere in the output, here on its second line, and only in their exact
// case; empty output counts as no error.
TEST(OutputContainsError, LooksForTracebackAndSyntaxErrorCaseSensitively) {
  EXPECT_TRUE(output_contains_error("  File x\nSyntaxError: invalid syntax"));
  EXPECT_TRUE(output_contains_error("Traceback (most recent call last):"));
  EXPECT_FALSE(output_contains_error("syntaxerror"));
  EXPECT_FALSE(output_contains_error(""));
}

// The margin is the leading whitespace shared by the lines that are not blank, compared character
// by character. In the first case the lines start with 4, 6 and 4 spaces, so 4 go and the middle
// line keeps 2. With two lines indented by two spaces and a tab and a third by two spaces alone,
// just the two spaces are common and the tabs stay.
TEST(Dedent, RemovesTheCommonMargin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    a\n      b\n    c", "a\n  b\nc"},
      {"    a\n  \t \n    b", "a\n\nb"},          // blank lines are emptied and do not count
      {"    a\nb", "    a\nb"},                  // a line at column 0: no margin
      {"\ta\n    b", "\ta\n    b"},              // a tab is not a space
      {"  \ta\n  \tb\n  c", "\ta\n\tb\nc"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dedent(in), out) << in;
}

// The prompt's template is indented by 20 spaces and loses them as a common margin. One line of
// output sits inside that margin and leaves it intact, but a second output line at column 0
// reduces the margin to nothing, so the template's lines keep their 20 spaces.
TEST(ShellErrorPrompt, LosesTheTemplateIndentationUnlessTheOutputBreaksIt) {
  EXPECT_EQ(shell_error_prompt("make", "boom"),
            "While running the command `make`, the following error occurred:\n\n```ascii\nboom\n```\n\n"
            "This is a brief summary of the error followed by a suggestion on how it can be fixed:");
  const std::string two_lines = shell_error_prompt("make", "first\nsecond at column 0");
  const std::string indent(20, ' ');
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // check that gives 0 on success.
  EXPECT_EQ(two_lines.rfind(indent + "While running the command `make`", 0), 0u) << two_lines;
  EXPECT_NE(two_lines.find("\n" + indent + "```ascii\n" + indent + "first\nsecond at column 0\n" + indent + "```"),
            std::string::npos);
}

TEST(DisplayErrorStep, KeepsTheErrorsTextInTheUsersWordsFromAnExceptionOnly) {
  // The C++ kind and stack trace go to the log, not to the panel.
  std::exception_ptr traced;
  // The exception is really thrown and caught so that the pointer holds whatever throw_with_trace
  // raises, not a bare runtime_error.
  try {
    throw_with_trace(std::runtime_error("broken"));
  } catch (...) {
    traced = std::current_exception();
  }
  auto step = DisplayErrorStep::from_exception(traced);
  EXPECT_EQ(step->e.as_string(), "broken\n");
  EXPECT_EQ(step->name, "Error in the Tavrel server");

  // make_exception_ptr wraps an error that did not pass through throw_with_trace; the text must
  // have the same form either way, the message and one newline.
  auto plain = DisplayErrorStep::from_exception(std::make_exception_ptr(std::logic_error("no trace")));
  EXPECT_EQ(plain->e.as_string(), "no trace\n");

  // An error worded for the user is shown in its words, without its kind.
  auto worded = DisplayErrorStep::from_exception(std::make_exception_ptr(InputQueueFull(3)));
  EXPECT_EQ(worded->e.as_string(), std::string(InputQueueFull(3).what()) + "\n");

  auto built = DisplayErrorStep::build({{"e", "a plain text"}});
  EXPECT_TRUE(built->e.is_null()) << "only an exception gives a text";
}

TEST(ManualEditStep, FromSequenceUndoesTheLastEditFirst) {
  // "abc" -> "aXc" -> "aXcY"
  auto first = std::make_shared<FileEditWithFullContents>(
      std::make_shared<FileEdit>("/f", Range{{0, 1}, {0, 2}}, "X"), "abc");
  // This range is in the coordinates of the text after the first edit: column 3 is the end of
  // "aXc", and an empty range there makes the edit an insertion.
  auto second = std::make_shared<FileEditWithFullContents>(
      std::make_shared<FileEdit>("/f", Range{{0, 3}, {0, 3}}, "Y"), "aXc");
  auto step = ManualEditStep::from_sequence({first, second});
  auto backward = std::dynamic_pointer_cast<SequentialFileSystemEdit>(step->edit_diff->backward);
  ASSERT_TRUE(backward);
  ASSERT_EQ(backward->edits.size(), 2u);
  std::string text = "aXcY";
  // Each undo is applied to the result of the one before, starting from the final text: "aXcY"
  // becomes "aXc" and then "abc". The cast result is dereferenced at once, so every backward edit
  // must be a FileEdit. The first member of the returned pair is the new text.
  for (const auto& e : backward->edits)
    text = FileSystem::apply_edit_to_str(text, std::dynamic_pointer_cast<FileEdit>(e)).first;
  EXPECT_EQ(text, "abc");
}

TEST(FileSystemEditStep, JsonFormHoldsTheEditAndNoDiff) {
  auto step = make_record<FileSystemEditStep>();
  step->edit = std::make_shared<AddFile>("/x.txt", "hi");
  // The diff is filled in on purpose: its absence from the JSON below then comes from the
  // serialisation and not from an unset field.
  step->_diff = std::make_shared<EditDiff>(step->edit, std::make_shared<DeleteFile>("/x.txt"));
  const boost::json::object json = step->to_json().as_object();
  EXPECT_EQ(json.at("edit"), boost::json::value(boost::json::object{{"filepath", "/x.txt"}, {"content", "hi"}}));
  EXPECT_FALSE(json.contains("_diff"));
  EXPECT_EQ(json.at("name"), "FileSystemEditStep");
  EXPECT_EQ(json.at("hide"), true);
}

// Adds a helper for steps that finish without further input. Tests whose step waits for the user,
// or which follow the timeline, spawn their own coroutine and pump the loop with run_until
// instead.
class CoreStepsTest : public EngineTest {
 protected:
  ObservationPtr run_step(StepPtr step) {
    ObservationPtr out;
    // The result is passed out through a captured local, so run must have driven the coroutine to
    // its end before the return.
    run([&]() -> asio::awaitable<void> { out = co_await autopilot->tavrel_sdk->run_step(step); });
    return out;
  }
};

TEST_F(CoreStepsTest, ShellCommandsReturnTheLastOutput) {
  for (bool handle_error : {true, false}) {
    ide->script("runCommand", {{"output", "ok"}});
    // With error handling on, the second reply has no output key and must count as empty text.
    // With it off, output that contains Traceback must come back as an ordinary result. In both
    // rounds the "ok" of the first command is not what is returned.
    ide->script("runCommand", handle_error ? boost::json::object{} : boost::json::object{{"output", "Traceback x"}});
    auto step = make_record<ShellCommandsStep>();
    step->cmds = {"one", "two"};
    step->handle_error = handle_error;
    auto out = std::dynamic_pointer_cast<TextObservation>(run_step(step));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, handle_error ? "" : "Traceback x");
  }
  // Without commands there is no last output, and the step still has to return a text observation,
  // an empty one.
  auto empty = make_record<ShellCommandsStep>();
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(run_step(empty))->text, "");
}

// One command reply and one completion are scripted, which is all this path may use: the first
// command's output holds a traceback, so the second command is not sent and the model is asked
// once for a suggestion.
TEST_F(CoreStepsTest, ShellCommandErrorStopsAndShowsTheModelsSuggestion) {
  ide->script("runCommand", {{"output", "Traceback (most recent call last):\nValueError"}});
  llm->script_completion("Check the value.");
  auto step = make_record<ShellCommandsStep>();
  step->cmds = {"python a.py", "echo never"};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); }, asio::detached);
  // Two nodes are expected: the failed step at index 0 and the message with the suggestion at
  // index 1.
  run_until([&] { return autopilot->history->timeline.size() == 2; });
  EXPECT_EQ(ide->sent_of("runCommand").size(), 1u);
  auto error = std::dynamic_pointer_cast<InternalErrorObservation>(node(0)->observation);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title, "Error while running query");
  EXPECT_EQ(error->error, "Traceback (most recent call last):\nValueError");
  EXPECT_EQ(node(1)->step->name, "Suggestion to solve error (\u2728 AI-Assisted \u2728)");
  EXPECT_EQ(std::dynamic_pointer_cast<MessageStep>(node(1)->step)->message,
            "Check the value.\n\nYou can click the retry button on the failed step to try again.");
  ASSERT_EQ(llm->requests().size(), 1u);
  // Ties the step to shell_error_prompt: the model must get exactly that function's text for the
  // failing command and its output.
  EXPECT_EQ(*llm->requests()[0].prompt, shell_error_prompt("python a.py", "Traceback (most recent call last):\nValueError"));
}

TEST_F(CoreStepsTest, ShellCommandsDescribeThemselvesWithTheMediumModel) {
  auto step = make_record<ShellCommandsStep>();
  step->cmds = {"ls", "pwd"};
  llm->script_completion("- listed");
  std::string text;
  // The step is described without being run; this description does need a model, so the
  // autopilot's models are passed in place of null.
  run([&]() -> asio::awaitable<void> { text = co_await step->describe(autopilot->tavrel_sdk->models()); });
  EXPECT_EQ(text, "- listed");
  EXPECT_EQ(*llm->requests()[0].prompt,
            "ls\npwd\n\nSummarize what was done in these shell commands, using markdown bullet points:");
}

TEST_F(CoreStepsTest, UserInputStepRecordsOneUserMessage) {
  auto step = make_record<UserInputStep>();
  step->user_input = "hello";
  auto out = std::dynamic_pointer_cast<UserInputObservation>(run_step(step));
  EXPECT_EQ(out->user_input, "hello");
  // Running the step also leaves its message in its own chat context, with the input serving as
  // both content and summary.
  ASSERT_EQ(step->chat_context.size(), 1u);
  EXPECT_EQ(step->chat_context[0].role, "user");
  EXPECT_EQ(step->chat_context[0].content, "hello");
  EXPECT_EQ(step->chat_context[0].summary, "hello");
}

// Two waits run one after the other in a single coroutine, so the second starts only after the
// first has its reply. The number given with each input is the timeline index of the step it
// answers, 0 and then 1.
TEST_F(CoreStepsTest, WaitingStepsShowThePromptAndTheReply) {
  auto wait = make_record<WaitForUserInputStep>();
  wait->prompt = "Name?";
  auto confirm = make_record<WaitForUserConfirmationStep>();
  confirm->prompt = "Sure?";
  ObservationPtr a, b;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    a = co_await autopilot->tavrel_sdk->run_step(wait);
    b = co_await autopilot->tavrel_sdk->wait_for_user_confirmation("Sure?");
  }, asio::detached);
  // The prompt appearing as the description shows that the step has got as far as asking; only
  // then is the reply given.
  run_until([&] { return wait->description == "Name?"; });
  autopilot->give_user_input("Ada", 0);
  run_until([&] { return autopilot->history->timeline.size() == 2; });
  autopilot->give_user_input("yes", 1);
  run_until([&] { return b != nullptr; });
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(a)->text, "Ada");
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(b)->text, "yes");
  // The descriptions are polled because they may settle after the observations. The first step
  // ends with prompt and reply, the confirmation with its prompt alone.
  run_until([&] { return node(0)->step->description == "Name?\n\n`Ada`" && node(1)->step->description == "Sure?"; });
  EXPECT_EQ(node(1)->step->name, "Waiting for user confirmation");
}

TEST_F(CoreStepsTest, DisplayErrorStepFailsWithItsTextUnderItsName) {
  auto step = DisplayErrorStep::from_exception(std::make_exception_ptr(std::runtime_error("bad")));
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); }, asio::detached);
  // The emptiness check comes first so that node(0) is not read from an empty timeline; the
  // observation is awaited separately because a node can be there before its result.
  run_until([&] { return !autopilot->history->timeline.empty() && node(0)->observation; });
  auto error = std::dynamic_pointer_cast<InternalErrorObservation>(node(0)->observation);
  EXPECT_EQ(error->title, "Error in the Tavrel server");
  EXPECT_EQ(error->error, "bad\n");
}

TEST_F(CoreStepsTest, EditFileStepRunsTheCodeEditOnTheWholeFile) {
  workspace.put("a.py", "x = 1");
  auto step = make_record<EditFileStep>();
  step->filepath = workspace / "a.py";
  step->prompt = "p";
  std::string described;
  run([&]() -> asio::awaitable<void> { described = co_await step->describe(nullptr); });
  // The slash binds tighter than the plus, so the path is built first and then appended to the
  // text.
  EXPECT_EQ(described, "Editing file: " + workspace / "a.py");
  // The chat reply carries the new code; the two completions supply the bullet summary and the
  // short title of the edit.
  llm->script_chat({{{"content", "x = 2\n"}}});
  llm->script_completion("- x is now 2");
  llm->script_completion("Set x to 2");
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); }, asio::detached);
  // The second message of this kind is the signal to go on; reading the diffs earlier could catch
  // the edit half streamed.
  run_until([&] { return ide->sent_of("setSuggestionsLocked").size() == 2; });
  const auto diffs = ide->sent_of("showDiff");
  ASSERT_FALSE(diffs.empty());
  // Diffs are sent repeatedly while the code streams in, so only the last one is compared with the
  // finished text.
  EXPECT_EQ(diffs.back().data.at("replacement").as_string(), "x = 2\n");
}

}  // namespace
