// Loading ~/.tavrel/config.py for a session.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config_loader.h"
#include "plugins/context_providers/file_context_provider.h"
#include "plugins/steps/core_steps.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "plugins/engine_assembly.h"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

// The configuration scripts below run in a home folder of their own.
class ConfigLoader : public ::testing::Test {
 protected:
  // Wipes the folder before creating it, so files left by an interrupted run cannot affect a test.
  // The old HOME is saved before it is replaced, and the log sink comes last.
  void SetUp() override {
    home_ = fs::path(TAVREL_BINARY_DIR) / "test-home" / "config-loader";
    fs::remove_all(home_);
    fs::create_directories(home_ / ".tavrel");
    // An unset HOME is stored as empty text, because making a std::string from a null pointer is
    // undefined.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // The variable belongs to the whole process, so tests using this fixture must not run side by
    // side in threads.
    setenv("HOME", home_.c_str(), 1);
    // The sink captures this and copies the message, since a string_view may not outlive the call.
    // Messages below or beside the Error level are ignored.
    sink_ = logger().add_sink([this](LogLevel level, std::string_view message, std::string_view) {
      if (level == LogLevel::Error) errors_.emplace_back(message);
    });
  }
  void TearDown() override {
    // Has to happen before the fixture is destroyed, or a later log message would reach a dangling
    // this.
    logger().remove_sink(sink_);
    setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(home_);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a load
  // follows. Earlier content is replaced, not extended.
  void write_config(const std::string& text) { std::ofstream(config_path()) << text; }
  fs::path config_path() const { return home_ / ".tavrel" / "config.py"; }

  // Loads into a new history and checks the fallback when `error` is set.
  TavrelConfigPtr load(History& history) { return load_config(history, services_); }

  // Must stay above services_: members are initialised in the order they are declared, and
  // services_ is built from this one.
  PostHogLogger telemetry_{AnalyticsSettings{}, false};
  EngineServices services_ = make_engine_services(telemetry_, nullptr);
  fs::path home_;
  std::string saved_home_;
  int sink_ = 0;
  // Error messages in the order they were logged. A test that loads several times has to clear it
  // in between.
  std::vector<std::string> errors_;
};

}  // namespace

TEST_F(ConfigLoader, RunsTheUsersScript) {
  write_config(
      "from tavreldev import TavrelConfig, CustomCommand, SlashCommand, MessageStep\n"
      "def commands():\n"
      "    return [CustomCommand(name='a', prompt='p', description='d')]\n"
      "config = TavrelConfig(temperature=0.2, system_message='hi', custom_commands=commands(),\n"
      "                      slash_commands=[SlashCommand(name='m', description='d', step=MessageStep,\n"
      "                                                   params={'message': 'x'})],\n"
      "                      disallowed_steps=['ShellCommandsStep'], allow_anonymous_telemetry=False)\n");
  History history;
  auto config = load(history);
  // A failed load adds a step to the history, so an empty timeline together with no logged errors
  // means the script itself was used.
  EXPECT_TRUE(history.timeline.empty());
  EXPECT_TRUE(errors_.empty());
  EXPECT_DOUBLE_EQ(config->temperature, 0.2);
  EXPECT_EQ(config->system_message, "hi");
  EXPECT_EQ(config->allow_anonymous_telemetry, false);
  // The list given in the script replaces the default one; had it been added, the default command
  // would make this 2.
  ASSERT_EQ(or_empty(config->custom_commands).size(), 1u);
  EXPECT_EQ(or_empty(config->custom_commands)[0]->name, "a");
  ASSERT_EQ(or_empty(config->slash_commands).size(), 1u);
  // The script passes the class MessageStep, not an instance, and it arrives as the pointer to
  // that kind.
  EXPECT_EQ(or_empty(config->slash_commands)[0]->step.kind, &MessageStep::kind_info());
  EXPECT_EQ(or_empty(config->disallowed_steps), std::vector<std::string>{"ShellCommandsStep"});
}

// What users write: changing the default lists in place and composing steps.
TEST_F(ConfigLoader, ListFieldsChangeInPlaceAndStepsCompose) {
  // The script tries append, extend and +=, where += also assigns the result back to the
  // attribute. The last two lines group the same three steps from the left and from the right.
  write_config(
      "from tavreldev import TavrelConfig, CustomCommand, SlashCommand, MessageStep\n"
      "config = TavrelConfig()\n"
      "config.custom_commands.append(CustomCommand(name='review', prompt='p', description='d'))\n"
      "config.slash_commands.append(SlashCommand(name='m', description='d', step=MessageStep))\n"
      "config.slash_commands += [SlashCommand(name='n', description='d', step=MessageStep)]\n"
      "config.disallowed_steps.extend(['ShellCommandsStep'])\n"
      "a, b, c = (MessageStep(name=x, message=x) for x in 'abc')\n"
      "config.steps_on_startup.append(a >> b >> c)\n"
      "config.steps_on_startup.append(a >> (b >> c))\n");
  History history;
  auto config = load(history);
  // The streamed text is evaluated when the assertion fails, and then the timeline has an entry,
  // so indexing it is fine.
  ASSERT_TRUE(history.timeline.empty()) << std::dynamic_pointer_cast<MessageStep>(history.timeline[0]->step)->message;
  std::vector<std::string> names;
  for (const auto& command : or_empty(config->custom_commands)) names.push_back(command->name);
  for (const auto& command : or_empty(config->slash_commands)) names.push_back(command->name);
  // The custom commands come first: the default "test" survives and "review" follows it. Then come
  // the slash commands, "m" from append and "n" from +=.
  EXPECT_EQ(names, (std::vector<std::string>{"test", "review", "m", "n"}));
  EXPECT_EQ(or_empty(config->disallowed_steps), std::vector<std::string>{"ShellCommandsStep"});
  ASSERT_EQ(config->steps_on_startup.size(), 2u);
  for (const auto& step : config->steps_on_startup) {
    auto sequence = std::dynamic_pointer_cast<SequentialStep>(step);
    // Stops the test before a null sequence is used, just as the size check below protects the
    // index 2.
    ASSERT_TRUE(sequence);
    ASSERT_EQ(sequence->steps.size(), 3u);  // flat, as a >> b >> c is in the server
    EXPECT_EQ(sequence->steps[2]->name, "c");
  }
  // The very same step objects, not copies.
  auto first = std::static_pointer_cast<SequentialStep>(config->steps_on_startup[0]);
  // The loop above has already established that both entries are SequentialStep, so casts without
  // a check are enough.
  auto second = std::static_pointer_cast<SequentialStep>(config->steps_on_startup[1]);
  // Both sequences start with the script's variable a, so the pointers must be equal.
  EXPECT_EQ(first->steps[0], second->steps[0]);
}

TEST_F(ConfigLoader, ContextProvidersOfTheScript) {
  write_config(
      "from tavreldev import TavrelConfig\n"
      "from tavreldev.plugins.context_providers import FileContextProvider\n"
      "config = TavrelConfig(context_providers=[FileContextProvider(title='docs', ignore_patterns=['gen*'])])\n");
  History history;
  auto config = load(history);
  EXPECT_TRUE(errors_.empty());
  ASSERT_EQ(config->context_providers.size(), 1u);
  // The list holds a base type, so the cast shows that the script's class became the matching C++
  // provider with its own settings.
  auto files = std::dynamic_pointer_cast<FileContextProvider>(config->context_providers[0]);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->title, "docs");
  EXPECT_EQ(files->ignore_patterns, std::vector<std::string>{"gen*"});
  // A fresh configuration still has no providers, so loading the script did not alter the
  // defaults.
  EXPECT_TRUE(TavrelConfig().context_providers.empty());
}

TEST_F(ConfigLoader, ABrokenScriptGivesTheDefaultsAndAMessage) {
  // The error_text is the complete text after the log prefix, while trace_contains is one fragment
  // of the longer traceback. CONFIG inside a fragment stands for the path of the script, which is
  // known at run time.
  struct Case {
    const char* script;
    const char* error_text;
    const char* trace_contains;
  } cases[] = {
      {"x = 1\n", "config.py defines no variable named 'config'",
       "NameError: config.py defines no variable named 'config'"},
      {"from tavreldev import TavrelConfig\n\ndef broken():\n    raise RuntimeError('no luck')\n\nconfig = broken()\n",
       "no luck",
       "line 6, in <module>\n    config = broken()\n             ^^^^^^^^\n  File \"CONFIG\", line 4, in broken\n"
       "    raise RuntimeError('no luck')\nRuntimeError: no luck"},
      {"from tavreldev import TavrelConfig\nconfig = TavrelConfig(allow_anonymous_telemetry='maybe')\n",
       "1 validation error for TavrelConfig\nallow_anonymous_telemetry\n  value could not be parsed to a boolean "
       "(type=type_error.bool)",
       "tavreldev.ValidationError: 1 validation error for TavrelConfig\nallow_anonymous_telemetry\n"},
      {"config = {'temperature': 0.3}\n", "'config' must be a TavrelConfig, not dict",
       "TypeError: 'config' must be a TavrelConfig, not dict"},
      {"config = (\n", "'(' was never closed (config.py, line 1)", "SyntaxError: '(' was never closed"},
      // A setting the server does not know (yet) is refused, not silently dropped.
      {"from tavreldev import TavrelConfig\nconfig = TavrelConfig(temprature=0.2)\n",
       "TavrelConfig() got an unexpected keyword argument 'temprature'",
       "TypeError: TavrelConfig() got an unexpected keyword argument 'temprature'"},
      {"from tavreldev import TavrelConfig\nconfig = TavrelConfig(temperature=float('nan'))\n",
       "1 validation error for TavrelConfig\ntemperature\n  value is not a valid number: NaN "
       "(type=value_error.number.not_a_number)",
       "tavreldev.ValidationError: 1 validation error for TavrelConfig\ntemperature\n"},
      // A list changed in place is checked as an assignment is.
      {"from tavreldev import TavrelConfig\nconfig = TavrelConfig()\nconfig.custom_commands.append('review')\n",
       "1 validation error for TavrelConfig\ncustom_commands -> 1\n  value is not a valid dict (type=type_error.dict)",
       "tavreldev.ValidationError: 1 validation error for TavrelConfig\ncustom_commands -> 1\n"},
      {"from tavreldev import TavrelConfig, MessageStep\nconfig = TavrelConfig()\nstep = MessageStep(message='a') >> 1\n",
       "unsupported operand type(s) for >>: 'MessageStep' and 'int'",
       "TypeError: unsupported operand type(s) for >>: 'MessageStep' and 'int'"},
  };
  for (const auto& c : cases) {
    write_config(c.script);
    // The fixture's list spans all cases, so without this the second case would find two errors.
    // The history is new for each case as well.
    errors_.clear();
    History history;
    auto config = load(history);
    // Adds the script to failure messages from here to the end of the iteration, which tells the
    // cases apart.
    SCOPED_TRACE(c.script);

    // Nothing from the script may be kept: the case with {'temperature': 0.3} must still give 0.5.
    EXPECT_EQ(config->temperature, 0.5);
    ASSERT_EQ(or_empty(config->custom_commands).size(), 1u);
    EXPECT_EQ(or_empty(config->custom_commands)[0]->name, "test");
    // Guards the index below. A failing ASSERT leaves the whole test, so the remaining cases would
    // not run.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], std::string("Failed to load config.py: ") + c.error_text);

    ASSERT_EQ(history.timeline.size(), 1u);
    const auto& node = history.timeline[0];
    // The message is shown in the history as an inactive node at depth 0, without an observation.
    EXPECT_FALSE(node->active);
    EXPECT_EQ(node->depth, 0);
    EXPECT_FALSE(node->observation);
    auto step = std::dynamic_pointer_cast<MessageStep>(node->step);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->name, "Invalid Tavrel Config File");
    std::string expected_trace = c.trace_contains;
    if (auto at = expected_trace.find("CONFIG"); at != std::string::npos)
      expected_trace.replace(at, 6, config_path().string());
    // A search and not an equality check, because the traceback may have further lines around the
    // fragment.
    EXPECT_NE(step->message.find(expected_trace), std::string::npos) << step->message;
    // Built from the actual message, so this checks the text around the traceback exactly, while
    // the traceback itself was checked above.
    EXPECT_EQ(step->description,
              "Falling back to default config settings.\n```\n" + step->message +
                  "\n```\n\nIt's possible this error was caused by an update to the Tavrel config format. If "
                  "you'd like to see the new recommended default `config.py`, check [here](" +
                  std::string(DEFAULT_CONFIG_TEMPLATE_URL) + ").");
  }
}

TEST_F(ConfigLoader, AnUnreadableFileGivesTheDefaults) {
  // The path exists but cannot be read as a file, so this reaches the reading error and not the
  // creation of a missing file.
  fs::create_directories(config_path());  // a folder where the file should be
  History history;
  auto config = load(history);
  EXPECT_EQ(config->temperature, 0.5);
  ASSERT_EQ(history.timeline.size(), 1u);
  ASSERT_EQ(errors_.size(), 1u);
  // The rest of the message is left open; the part searched for is the system's own error text.
  EXPECT_NE(errors_[0].find("Is a directory"), std::string::npos) << errors_[0];
}

TEST_F(ConfigLoader, EachSessionLoadsTheFileAsItIsThen) {
  write_config("from tavreldev import TavrelConfig\nconfig = TavrelConfig(temperature=0.2)\n");
  History first_history;
  auto first = load(first_history);
  write_config("from tavreldev import TavrelConfig\nconfig = TavrelConfig(temperature=0.9)\n");
  History second_history;
  auto second = load(second_history);
  // Checked after the second load, so it also shows that loading again does not change a
  // configuration handed out earlier.
  EXPECT_DOUBLE_EQ(first->temperature, 0.2);
  EXPECT_DOUBLE_EQ(second->temperature, 0.9);
  EXPECT_NE(first->models, second->models);
}

TEST_F(ConfigLoader, AFailingScriptLeavesNothingForTheNextSession) {
  // A helper module next to the script, which lets the test see whether an imported module
  // survives the session.
  std::ofstream(home_ / ".tavrel" / "my_helpers.py") << "MODE = 'first'\n";
  // Leaves four kinds of traces before failing: an entry in sys.path, an imported module, a global
  // variable and a replaced attribute of tavreldev.
  write_config(
      "import sys, os, tavreldev\n"
      "sys.path.insert(0, os.path.dirname(__file__))\n"
      "import my_helpers\n"
      "shared = 'left behind'\n"
      "tavreldev.TavrelConfig = None\n"
      "raise RuntimeError(my_helpers.MODE)\n");
  History history;
  load(history);
  ASSERT_EQ(errors_.size(), 1u);
  // The text comes from the helper, which proves that the import worked before the script failed.
  EXPECT_EQ(errors_[0], "Failed to load config.py: first");

  // A module kept from the first session would still say 'first'. The new text also differs in
  // length, so Python's usual check of cached bytecode by time and size notices the change even
  // within one second.
  std::ofstream(home_ / ".tavrel" / "my_helpers.py") << "MODE = 'second'\n";
  // The asserts run inside the script, so a leak becomes a load error whose message names it. The
  // replaced TavrelConfig needs no assert of its own: if None were still there, calling it would
  // fail.
  write_config(
      "import sys, os\n"
      "assert 'shared' not in globals(), 'a global leaked'\n"
      "assert 'my_helpers' not in sys.modules, 'a module leaked'\n"
      "assert os.path.dirname(__file__) not in sys.path, 'sys.path leaked'\n"
      "from tavreldev import TavrelConfig\n"
      "sys.path.insert(0, os.path.dirname(__file__))\n"
      "import my_helpers\n"
      "config = TavrelConfig(system_message=my_helpers.MODE)\n");
  History next_history;
  auto config = load(next_history);
  EXPECT_TRUE(next_history.timeline.empty()) << std::dynamic_pointer_cast<MessageStep>(next_history.timeline[0]->step)->message;
  // The value travels from the rewritten helper through the script into the configuration, so the
  // fresh module was really imported.
  EXPECT_EQ(config->system_message, "second");
}

TEST_F(ConfigLoader, AMissingFileIsCreatedFromTheTemplate) {
  // The fixture creates the folder but no config.py. Without this check, finding the file
  // afterwards would not show that reading created it.
  ASSERT_FALSE(fs::exists(config_path()));
  auto loaded = read_config_file();
  EXPECT_TRUE(fs::exists(config_path()));
  std::ifstream written(config_path());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Looks for the assignment the loader depends on, since a script without a variable named config
  // is refused. The rest of the template may change freely.
  EXPECT_NE(text.find("config = TavrelConfig("), std::string::npos);
}
