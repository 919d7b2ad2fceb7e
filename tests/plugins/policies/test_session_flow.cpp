// The default policy driving a started autopilot: the welcome sequence, the
// commands users type, and the chat answer.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/util/paths.h"
#include "plugins/policies/default_policy.h"
#include "plugins/steps/startup_steps.h"
#include "support/read_file.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Runs whole sessions with DefaultPolicy choosing the steps. Each test scripts the model and IDE
// replies, feeds typed input or starts the policy, then reads the history nodes, the recorded
// model requests and the messages sent to the IDE. Replies must be scripted before the input that
// uses them.
class SessionFlowTest : public EngineTest {
 protected:
  void SetUp() override {
    // The factory is set before the base set-up runs, so that whatever is started there finds this
    // policy. It makes a new policy on each call.
    services.default_policy = []() -> PolicyPtr { return make_record<DefaultPolicy>(); };
    EngineTest::SetUp();
  }
  // As a member it is constructed before SetUp is called, so the temporary home is in place before
  // the engine starts.
  TempHome home;  // calculator.py and config.py go to this home's ~/.tavrel
};

TEST_F(SessionFlowTest, WelcomeSequenceWritesTheExampleFileOnceAndRunsStartupSteps) {
  std::vector<std::string> ran;
  // The callbacks hold a reference to `ran`, which is declared outside them and outlives both runs
  // below.
  config->steps_on_startup = {
      script_step("first", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
        ran.push_back("first");
        co_return nullptr;
      }),
      script_step("second", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
        ran.push_back("second");
        co_return nullptr;
      })};
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_policy(); });
  // A parent step's node comes before those of its sub-steps, so the sequence itself is node 0 and
  // the start-up steps follow StepsOnStartupStep at node 3.
  EXPECT_EQ(names(), (std::vector<std::string>{"SequentialStep", "Welcome to Tavrel", "Welcome to Tavrel!",
                                               "StepsOnStartupStep", "first", "second"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // Start-up steps run as children of StepsOnStartupStep, hence one level deeper than node 3.
  EXPECT_EQ(node(4)->depth, node(3)->depth + 1);
  EXPECT_EQ(node(5)->depth, node(3)->depth + 1);
  const fs::path calculator = fs::path(getGlobalFolderPath()) / "calculator.py";
  EXPECT_EQ(read_file(calculator), WELCOME_FILE_CONTENTS);

  // A cleared session does not write the file again, even when the user changed it.
  std::ofstream(calculator) << "mine";
  config->steps_on_startup.clear();
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->clear_history();
    co_await autopilot->run_policy();
  });
  EXPECT_EQ(read_file(calculator), "mine");
}

TEST_F(SessionFlowTest, TypedQuestionIsAnsweredByTheChat) {
  // A chat turn uses two replies: the streamed answer and then a completion for the title. The
  // title becomes the name of the step, which is why names() shows "Arithmetic".
  llm->script_chat({{{"content", "Four"}}});
  llm->script_completion("Arithmetic");
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("what is 2+2?"); });
  EXPECT_EQ(names(), (std::vector<std::string>{"User Input", "Arithmetic"}));
  EXPECT_EQ(node(1)->step->description, "Four");
  ASSERT_EQ(llm->requests().size(), 2u);
  ASSERT_TRUE(llm->requests()[0].messages);
  EXPECT_EQ(llm->requests()[0].messages->back().content.value_or(""), "what is 2+2?");
}

TEST_F(SessionFlowTest, CustomCommandReplacesOnlyTheLatestMatchingUserMessage) {
  // Two inputs, each needing one chat reply and one title, give four requests. Request 2 is
  // therefore the chat request of the second input.
  for (int i = 0; i < 2; ++i) {
    llm->script_chat({{{"content", "answer"}}});
    llm->script_completion("Title");
  }
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->accept_user_input("/test old");
    co_await autopilot->accept_user_input("/test for this class");
  });
  // No custom command is set in this test, so this is the prompt of the config's own "test"
  // command.
  const auto& prompt = or_empty(config->custom_commands).front()->prompt;
  ASSERT_EQ(llm->requests().size(), 4u);
  ASSERT_TRUE(llm->requests()[2].messages);
  const auto& sent = *llm->requests()[2].messages;
  std::vector<std::string> user_texts;
  for (const auto& m : sent)
    if (m.role == "user") user_texts.push_back(*m.content);
  ASSERT_EQ(user_texts.size(), 2u);
  EXPECT_EQ(user_texts[0], "/test old");
  // Only the message sent to the model is rewritten. The earlier "/test old" goes out as typed,
  // although it matches the same command.
  EXPECT_EQ(user_texts[1], "Task: " + prompt + ". Additional info: for this class");
  // The history keeps what the user typed.
  bool typed_kept = false;
  for (const auto& m : autopilot->history->to_chat_history())
    if (m.content == "/test for this class") typed_kept = true;
  EXPECT_TRUE(typed_kept);
}

TEST_F(SessionFlowTest, EmptyRenderedPromptStillFramesTheUsersText) {
  // The command has a name and no prompt set, so the "Task: " part comes out empty while the
  // user's words are still sent.
  config->custom_commands = std::vector<std::shared_ptr<CustomCommand>>{std::make_shared<CustomCommand>()};
  (*config->custom_commands)[0]->name = "blank";
  llm->script_chat({{{"content", "answer"}}});
  llm->script_completion("Title");
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("/blank some words"); });
  ASSERT_EQ(llm->requests().size(), 2u);
  ASSERT_TRUE(llm->requests()[0].messages);
  EXPECT_EQ(llm->requests()[0].messages->back().content, "Task: . Additional info: some words");
}

TEST_F(SessionFlowTest, ConfigCommandOpensTheConfigurationFile) {
  auto open = std::make_shared<SlashCommand>();
  open->name = "config";
  open->step = {&OpenConfigStep::kind_info()};
  config->slash_commands = std::vector<std::shared_ptr<SlashCommand>>{open};
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("/config"); });
  auto opened = ide->sent_of("setFileOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].data.at("filepath").as_string(), getConfigFilePath());
  EXPECT_TRUE(fs::exists(getConfigFilePath()));
  // The step also tells the user where the file is, so its description must contain the path.
  EXPECT_NE(node(1)->step->description->find(getConfigFilePath()), std::string::npos);
}

TEST_F(SessionFlowTest, EditCommandStreamsTheRewriteAtTheCursorIntoTheIde) {
  workspace.put("a.py", "def f():\n\nprint(1)\n");
  // Nothing marked for editing: the IDE's bare cursor on the blank line is where the code goes.
  ide->script("highlightedCode",
              {{"highlightedCode", boost::json::array{RangeInFile(workspace / "a.py", Range::from_shorthand(1, 0, 1, 0)).to_json()}}});
  // The replies are used in order: the new code, the summary of the change, then the title.
  llm->script_chat({{{"content", "    return 1\n"}}});
  llm->script_completion("- returns 1");
  llm->script_completion("Return one");
  asio::co_spawn(ioc, autopilot->accept_user_input("/edit make it return 1"), asio::detached);
  // The IDE is told about the lock twice, and the second message carries locked = false, so a
  // count of two means that the edit has released the suggestions.
  run_until([&] { return ide->sent_of("setSuggestionsLocked").size() == 2; });
  const auto diffs = ide->sent_of("showDiff");
  ASSERT_FALSE(diffs.empty());
  // The generated line takes the place of the blank line; the header and the print call stay as
  // they were.
  EXPECT_EQ(diffs.back().data.at("replacement").as_string(), "def f():\n    return 1\nprint(1)\n");
  EXPECT_FALSE(ide->sent_of("setSuggestionsLocked")[1].data.at("locked").as_bool());
  ASSERT_GE(llm->requests().size(), 1u);
  // An empty range has no code to rewrite, so the prompt marks the place for the insertion.
  EXPECT_NE(llm->requests()[0].messages->back().content->find("<insertion_code_here>"), std::string::npos);
  EXPECT_EQ(names()[1], "EditHighlightedCodeStep");
}

}  // namespace
