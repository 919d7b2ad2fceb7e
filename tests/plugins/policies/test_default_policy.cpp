// What the default policy runs for a new session and for each typed input.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/history.h"
#include "plugins/policies/command_parsing.h"
#include "plugins/policies/default_policy.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/startup_steps.h"

namespace tavrel {

// A step kind for configured slash commands.
class CommandProbeStep : public RecordBase<CommandProbeStep, Step> {
 public:
  TAVREL_KIND(CommandProbeStep)
  std::string user_input;
  // No .required() below, so a command without a "count" param still builds and leaves this at 0.
  std::int64_t count = 0;
  static void declare_fields(KindBuilder<CommandProbeStep>& k) {
    // The parser fills user_input from the typed text, so a command's params need not supply it.
    // Params that set it as well are refused, as the "dup" case further down shows.
    k.field(&CommandProbeStep::user_input, "user_input").required();
    k.field(&CommandProbeStep::count, "count");
  }
};
TAVREL_DEFINE_KIND(CommandProbeStep, "tests")

}  // namespace tavrel

using namespace tavrel;

namespace {

// Every command made here shares one step kind and differs only in name and params, so a test can
// tell which command matched from the params that reach the step.
std::shared_ptr<SlashCommand> slash(const std::string& name, boost::json::object params = {}) {
  auto c = std::make_shared<SlashCommand>();
  c->name = name;
  c->description = "d";
  c->step = {&CommandProbeStep::kind_info()};
  c->params = std::move(params);
  return c;
}

// The description is derived from the name, "test" giving "about test", so that a mix-up of the
// step's name, description and prompt would show up in a comparison.
std::shared_ptr<CustomCommand> custom(const std::string& name, const std::string& prompt) {
  auto c = std::make_shared<CustomCommand>();
  c->name = name;
  c->prompt = prompt;
  c->description = "about " + name;
  return c;
}

// The policy picks its next step from the history, so one node at depth 0 carrying a
// UserInputObservation is enough to stand for a typed message. The MessageStep is only a carrier
// for that observation.
HistoryPtr history_after_input(const std::string& input) {
  auto history = History::from_empty();
  auto step = std::make_shared<MessageStep>();
  step->post_init();
  history->add_node(HistoryNode::make(step, 0, std::make_shared<UserInputObservation>(input)));
  return history;
}

// Each call gets its own policy and history, so no case can depend on an earlier one. An exception
// from the policy passes straight through to the caller, which the last test in this file relies
// on.
StepPtr next_for(const std::string& input, const TavrelConfig& config) {
  DefaultPolicy policy;
  return policy.next(config, *history_after_input(input));
}

}  // namespace

// An empty history is what marks a session as new. The sequence must be hidden and hold exactly
// three steps in this order: the message, the example file, the configured start-up steps.
TEST(DefaultPolicy, NewSessionGetsTheHiddenWelcomeSequence) {
  DefaultPolicy policy;
  TavrelConfig config;
  auto step = std::dynamic_pointer_cast<SequentialStep>(policy.next(config, *History::from_empty()));
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->hide);
  // This has to be an ASSERT, because the lines below index steps[0] to steps[2].
  ASSERT_EQ(step->steps.size(), 3u);
  auto message = std::dynamic_pointer_cast<MessageStep>(step->steps[0]);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->name, "Welcome to Tavrel");
  EXPECT_EQ(message->message,
            "- Highlight code section and ask a question or give instructions\n"
            "- Use `cmd+m` (Mac) / `ctrl+m` (Windows) to open Tavrel\n"
            "- Use `/help` to ask questions about how to use Tavrel");
  EXPECT_TRUE(std::dynamic_pointer_cast<WelcomeStep>(step->steps[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<StepsOnStartupStep>(step->steps[2]));
}

// Covers the order of precedence: a configured slash command beats the built-in "/edit", and
// whatever matches nothing falls to the chat, including the empty string.
TEST(DefaultPolicy, StepChosenForEachInput) {
  TavrelConfig with_defaults;  // the "test" custom command only
  TavrelConfig with_edit;
  // With "edit" configured, the same text gives another step and another rest. The built-in form
  // keeps everything after "/edit", so its text starts with a space, while a configured command
  // loses the one separating space: " make it faster" against "make it faster".
  with_edit.slash_commands = std::vector<std::shared_ptr<SlashCommand>>{slash("edit")};

  struct Case {
    const char* input;
    const TavrelConfig* config;
    std::string kind;        // kind name of the step given
    std::string user_input;  // its user_input, when it has one
  };
  // A newline separates the built-in "/edit" from its text but not a custom command from its text.
  // "/test\nmore text" is therefore one unknown word and goes to the chat.
  const std::vector<Case> cases = {
      {"/edit make it faster", &with_defaults, "edit", " make it faster"},
      {"/edit", &with_defaults, "edit", ""},
      {"/edit\nmake it faster", &with_defaults, "edit", "\nmake it faster"},
      // "/editor" is not "/edit": an unknown command, answered by the chat.
      {"/editor", &with_defaults, "SimpleChatStep", ""},
      {"/edit make it faster", &with_edit, "CommandProbeStep", "make it faster"},
      {"/test", &with_defaults, "CustomCommandStep", ""},
      {"/test for this class", &with_defaults, "CustomCommandStep", "for this class"},
      {"test this", &with_defaults, "SimpleChatStep", ""},
      {"/test\nmore text", &with_defaults, "SimpleChatStep", ""},
      {"/unknown words", &with_defaults, "SimpleChatStep", ""},
      {"", &with_defaults, "SimpleChatStep", ""},
  };
  for (const auto& c : cases) {
    StepPtr step = next_for(c.input, *c.config);
    ASSERT_TRUE(step) << c.input;
    std::string kind = step->kind().name;
    // The table uses the short label "edit" for this kind, and the check below tests for that
    // label too.
    if (kind == "EditHighlightedCodeStep") kind = "edit";
    EXPECT_EQ(kind, c.kind) << c.input;
    // user_input is read only where a value is expected, since not every step given has such a
    // field. Edits are checked even when the expected text is empty, so that a bare "/edit" is
    // covered.
    if (!c.user_input.empty() || kind == "edit") {
      EXPECT_EQ(step->get("user_input").as_string(), c.user_input) << c.input;
    }
  }
}

// Running a chat step writes its answer into its own description and chat context. If the policy
// handed out one shared object, a second question would overwrite the first answer, so both steps
// must differ from each other and from default_step. These are pointer comparisons.
TEST(DefaultPolicy, ChatStepIsAFreshCopyEachTime) {
  DefaultPolicy policy;
  TavrelConfig config;
  StepPtr a = policy.next(config, *history_after_input("hello"));
  StepPtr b = policy.next(config, *history_after_input("hello"));
  EXPECT_NE(a, b);
  EXPECT_NE(a, StepPtr(policy.default_step));
  EXPECT_EQ(a->name, "Generating Response...");
}

// A null step means there is nothing more to run. Both a node with some other observation and a
// node with none at all must end the turn, or the policy would go on answering itself.
TEST(DefaultPolicy, NothingAfterANodeThatIsNotAnInput) {
  DefaultPolicy policy;
  TavrelConfig config;
  auto history = History::from_empty();
  auto step = std::make_shared<MessageStep>();
  step->post_init();
  history->add_node(HistoryNode::make(step, 0, std::make_shared<TextObservation>("done")));
  EXPECT_EQ(policy.next(config, *history), nullptr);
  // The second node becomes the latest one, so this checks the null observation and not the text
  // one above.
  history->add_node(HistoryNode::make(step, 0, nullptr));
  EXPECT_EQ(policy.next(config, *history), nullptr);
}

TEST(CommandParsing, SplitsAtTheFirstSpaceOnly) {
  struct Case {
    const char* input;
    const char* word;
    const char* rest;
  };
  // Only the first space is removed. "/test  two" has two, so the second stays in the rest as "
  // two". Tabs and newlines do not split: "/test\tx y" breaks at the space, giving "/test\tx" and
  // "y".
  const std::vector<Case> cases = {
      {"/test", "/test", ""},
      {"/test a b", "/test", "a b"},
      {"/test  two", "/test", " two"},
      {"/test ", "/test", ""},
      {"/test\nmore", "/test\nmore", ""},
      {"/test\tx y", "/test\tx", "y"},
  };
  for (const auto& c : cases) {
    auto [word, rest] = split_command(c.input);
    EXPECT_EQ(word, c.word) << c.input;
    EXPECT_EQ(rest, c.rest) << c.input;
  }
}

TEST(CommandParsing, SlashCommandBuiltWithParamsAndTheRest) {
  TavrelConfig config;
  // Only the first "probe" sets count, so a count of 3 proves that it was chosen; the second would
  // leave 0.
  config.slash_commands = std::vector<std::shared_ptr<SlashCommand>>{slash("probe", {{"count", 3}}), slash("probe")};
  auto step = std::dynamic_pointer_cast<CommandProbeStep>(parse_slash_command("/probe do it", config));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->user_input, "do it");
  EXPECT_EQ(step->count, 3);  // the first command of that name wins

  config.slash_commands = std::vector<std::shared_ptr<SlashCommand>>{slash("probe")};
  (*config.slash_commands)[0]->params = std::nullopt;  // null params count as empty
  step = std::dynamic_pointer_cast<CommandProbeStep>(parse_slash_command("/probe", config));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->user_input, "");

  // No leading slash, an unknown name and an absent command list are all ordinary misses: they
  // give null and do not throw, which lets the caller try something else.
  EXPECT_EQ(parse_slash_command("probe", config), nullptr);
  EXPECT_EQ(parse_slash_command("/other", config), nullptr);
  config.slash_commands = std::nullopt;
  EXPECT_EQ(parse_slash_command("/probe", config), nullptr);
}

TEST(CommandParsing, WrongParamsNameTheCommand) {
  TavrelConfig config;
  // "bad" gives a string for the integer field count. "dup" sets user_input, which the parser also
  // sets from the typed text.
  config.slash_commands =
      std::vector<std::shared_ptr<SlashCommand>>{slash("bad", {{"count", "many"}}), slash("dup", {{"user_input", "x"}})};
  for (const char* input : {"/bad go", "/dup go"}) {
    try {
      parse_slash_command(input, config);
      // Reached only when no exception was thrown; without it a step wrongly built would pass
      // unnoticed.
      ADD_FAILURE() << input << " gave a step";
    } catch (const std::invalid_argument& e) {
      // The message quotes the command with its slash: "/bad go" is cut at the space to "/bad".
      // Only the start of the message is compared, as what follows depends on the field error.
      std::string word = std::string(input).substr(0, std::string(input).find(' '));
      EXPECT_TRUE(std::string(e.what()).starts_with("Incorrect params used for slash command '" + word + "': "))
          << e.what();
    }
  }
}

TEST(CommandParsing, CustomCommands) {
  TavrelConfig config;
  // "test" appears twice to show that the first entry wins, and the prompt of "alias" is itself a
  // slash command.
  config.custom_commands = std::vector<std::shared_ptr<CustomCommand>>{
      custom("test", "Write tests"), custom("alias", "/probe from alias"), custom("test", "shadowed")};
  config.slash_commands = std::vector<std::shared_ptr<SlashCommand>>{slash("probe")};

  auto step = std::dynamic_pointer_cast<CustomCommandStep>(parse_custom_command("/test for this class", config));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->name, "test");
  EXPECT_EQ(step->description, "about test");
  EXPECT_EQ(step->prompt, "Write tests");
  EXPECT_EQ(step->user_input, "for this class");
  // The slash is kept here, while name above holds the bare "test".
  EXPECT_EQ(step->slash_command, "/test");
  EXPECT_TRUE(step->hide);

  // A prompt that is a slash command runs that command; the user's rest is dropped.
  auto probe = std::dynamic_pointer_cast<CommandProbeStep>(parse_custom_command("/alias ignored", config));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->user_input, "from alias");

  EXPECT_EQ(parse_custom_command("test", config), nullptr);
  EXPECT_EQ(parse_custom_command("/none", config), nullptr);
  config.custom_commands = std::nullopt;
  EXPECT_EQ(parse_custom_command("/test", config), nullptr);
}

TEST(DefaultPolicy, SlashCommandFailureLeavesThePolicy) {
  TavrelConfig config;
  config.slash_commands = std::vector<std::shared_ptr<SlashCommand>>{slash("bad", {{"count", "many"}})};
  // Wrong params are not treated as an unknown command: the error leaves next() and the text does
  // not fall through to the chat.
  EXPECT_THROW(next_for("/bad x", config), std::invalid_argument);
}
