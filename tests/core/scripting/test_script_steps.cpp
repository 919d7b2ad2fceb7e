// Steps, policies and context providers written in a configuration script,
// loaded as config.py is and run through the engine with the scripted model
// and the test IDE.

#include "core/scripting/script_support.h"

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config_loader.h"
#include "core/context_manager.h"
#include "core/function_schema.h"
#include "plugins/context_providers/session_context_factory.h"
#include "plugins/policies/default_policy.h"
#include "plugins/steps/chat_steps.h"
#include "libs/python/interpreter.h"
#include "libs/util/http/meilisearch_client.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/meilisearch_standin.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;

// A script's configuration, loaded as the session's loader loads config.py.
LoadedConfig load_script(const std::filesystem::path& dir, const std::string& source) {
  // `count` is static, so it goes on through the whole test process: the first call writes
  // config1.py, the next config2.py. Two loads in one directory therefore never share a file, and
  // the first script stays as it was.
  static int count = 0;
  const auto file = dir / ("config" + std::to_string(++count) + ".py");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the next line reads it.
  std::ofstream(file) << source;
  return read_config_file(file.string());
}

// Fixture for tests that need a loaded configuration but no engine. GoogleTest makes a new fixture
// object for each test, so `dir` is new each time too. Tests that expect a failure, or look at one
// themselves, call load_script instead of load().
class ScriptKindsTest : public ::testing::Test {
 protected:
  TavrelConfigPtr load(const std::string& source) {
    LoadedConfig loaded = load_script(dir.path(), source);
    // ADD_FAILURE marks the test as failed and lets it go on, so the script's trace is printed and
    // the caller still gets whatever configuration came back.
    if (loaded.failure) ADD_FAILURE() << loaded.failure->trace;
    return loaded.config;
  }
  testing::TempDir dir;
};

// The script several tests share. Its fields cover a string, an integer, a list and an optional,
// each with a default. TicketStep declares `ticket` again without a default, which turns it into a
// required field. The slash command passes max_lines 5 where the class default is 3, so the two
// sources can be told apart.
const char* const COMMIT_STEP = R"PY(
from typing import List, Optional
from tavreldev import Step, SlashCommand, TavrelConfig, OnTracebackSteps, MessageStep

class CommitStep(Step):
    name = "Commit"
    prompt: str = "Write a commit message for this diff"
    max_lines: int = 3
    paths: List[str] = []
    ticket: Optional[str] = None

    async def run(self, sdk):
        return None

class TicketStep(CommitStep):
    ticket: str

config = TavrelConfig(
    slash_commands=[SlashCommand(name="commit", description="Commit message", step=CommitStep,
                                 params={"max_lines": 5})],
    steps_on_startup=[CommitStep(prompt="Hello")],
    on_traceback=[OnTracebackSteps(step=CommitStep)],
)
)PY";

TEST_F(ScriptKindsTest, ScriptStepIsAKindWithFieldsValidationAndTheJsonForm) {
  TavrelConfigPtr config = load(COMMIT_STEP);
  ASSERT_TRUE(config);
  const auto& commands = or_empty(config->slash_commands);
  ASSERT_EQ(commands.size(), 1u);
  // A plain pointer to the class description of this load. `config` is held until the end of the
  // test, as the pointer is used down to the last check.
  const KindInfo* kind = commands[0]->step.kind;
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->name, "CommitStep");
  EXPECT_TRUE(kind->is_subkind_of(Step::kind_info()));
  // Script kinds belong to their load, never to the kinds found by name.
  EXPECT_EQ(Step::kind_info().find_derived("CommitStep"), nullptr);
  EXPECT_EQ(Step::kind_info().find_derived("TicketStep"), nullptr);

  // Built from the slash command's values, as the policy builds it.
  Value::Object values{{"user_input", Value("fix")}, {"max_lines", Value(5)}};
  // `user_input` is no field of CommitStep, yet build() accepts the values; the JSON text below
  // shows that the extra value is left out of the record.
  auto step = std::static_pointer_cast<Step>(kind->build(values));
  EXPECT_EQ(step->name, "Commit");
  // The fields common to steps come first, then the script's own in the order they are declared.
  // max_lines is 5 from the given values; prompt, paths and ticket come from the class defaults.
  EXPECT_EQ(step->to_json_text(),
            R"({"name": "Commit", "hide": false, "description": "", "system_message": null, "chat_context": [], )"
            R"("manage_own_chat_context": false, "prompt": "Write a commit message for this diff", "max_lines": 5, )"
            R"("paths": [], "ticket": null})");
  EXPECT_EQ(step->get("max_lines").as_int(), 5);
  // A clone keeps the script kind but has its own values: setting 7 on the copy leaves 5 in the
  // step it was made from.
  auto copy = std::static_pointer_cast<Step>(step->clone());
  copy->set("max_lines", Value(7));
  EXPECT_EQ(step->get("max_lines").as_int(), 5);
  EXPECT_EQ(copy->kind().name, "CommitStep");

  // Values that must be refused, with the part of the message that names the field and the reason.
  struct Bad {
    Value::Object values;
    std::string message;
  };
  // The first line of a message is the path to the bad value, so an object inside the list is
  // reported as "paths -> 0", the index of the element. A null is refused for `prompt` because the
  // field is a plain str, not an Optional.
  for (const Bad& c : std::vector<Bad>{
           {{{"max_lines", Value("many")}}, "max_lines\n  value is not a valid integer"},
           {{{"paths", Value(Value::Array{Value(Value::Object{})})}}, "paths -> 0\n  str type expected"},
           {{{"prompt", Value()}}, "prompt\n  none is not an allowed value"},
       }) {
    try {
      // build() must throw a ValidationError. If it returns, the next line records the failure; an
      // exception of another type would pass the catch and fail the test as well.
      kind->build(c.values);
      ADD_FAILURE() << "built with " << c.message;
    } catch (const ValidationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }

  ASSERT_EQ(config->steps_on_startup.size(), 1u);
  EXPECT_EQ(config->steps_on_startup[0]->get("prompt").as_string(), "Hello");
  ASSERT_EQ(or_empty(config->on_traceback).size(), 1u);
  // Compared by address: the slash command and the traceback entry name the same class, and within
  // one load a class has a single KindInfo.
  EXPECT_EQ(or_empty(config->on_traceback)[0]->step.kind, kind);
}

TEST_F(ScriptKindsTest, SubclassOfAScriptKindInheritsAndRedeclares) {
  // The added lines run after COMMIT_STEP has made `config`, so they change that object in place.
  // The text of the Python exception is carried out to the test in system_message; if TicketStep()
  // were accepted, it would hold "built" instead.
  auto loaded = load_script(dir.path(), std::string(COMMIT_STEP) + R"PY(
config.steps_on_startup = [TicketStep(ticket="T-1")]
try:
    TicketStep()
    missing = "built"
except Exception as e:
    missing = str(e)
config.system_message = missing
)PY");
  ASSERT_FALSE(loaded.failure) << loaded.failure->trace;
  const StepPtr& step = loaded.config->steps_on_startup.at(0);
  EXPECT_EQ(step->kind().name, "TicketStep");
  // The base is the script's own CommitStep, and the name "Commit" below is inherited from it, as
  // TicketStep sets none.
  EXPECT_EQ(step->kind().base->name, "CommitStep");
  EXPECT_EQ(step->name, "Commit");
  EXPECT_EQ(step->get("ticket").as_string(), "T-1");
  // CommitStep lets `ticket` be left out. The redeclaration as a plain str without a default takes
  // that away, so TicketStep() must fail.
  EXPECT_THAT(*loaded.config->system_message, HasSubstr("ticket\n  field required"));
}

TEST_F(ScriptKindsTest, FunctionSchemaComesFromTheScriptsFields) {
  TavrelConfigPtr config = load(COMMIT_STEP);
  const StepPtr& step = config->steps_on_startup.at(0);
  // The function's name is the step's `name`, "Commit", while the title of the parameters is the
  // class name. Field titles are made from the field names: max_lines becomes "Max Lines".
  json::object schema = step_to_json_schema(*step);
  EXPECT_EQ(schema["name"], "Commit");
  // Fields common to steps, such as `hide`, are not offered as parameters. There is no "required"
  // key since each script field has a default, and `ticket` shows no "default" because its default
  // is None.
  EXPECT_EQ(schema["parameters"], json::parse(R"({
    "title": "CommitStep", "type": "object", "properties": {
      "prompt": {"title": "Prompt", "default": "Write a commit message for this diff", "type": "string"},
      "max_lines": {"title": "Max Lines", "default": 3, "type": "integer"},
      "paths": {"title": "Paths", "default": [], "type": "array", "items": {"type": "string"}},
      "ticket": {"title": "Ticket", "type": "string"}}})"));
}

TEST_F(ScriptKindsTest, BrokenScriptKindsFallBackToTheDefaultConfiguration) {
  struct Case {
    const char* script;
    const char* error;
  };
  // The class statement itself fails in these scripts, so the error must be about the class. The
  // first two would go on to set `config` to 1, and the third sets no config at all, but none gets
  // that far.
  for (const Case& c : std::vector<Case>{
           {"from tavreldev import Step\nclass S(Step):\n    when: set = set()\nconfig = 1\n",
            "cannot be the type of a record field"},
           {"from tavreldev import Step\nclass S(Step):\n    n: int = 'x'\nconfig = 1\n", "invalid default value"},
           {"from tavreldev import Position\nclass P(Position):\n    pass\n", "cannot be subclassed in a script"},
       }) {
    LoadedConfig loaded = load_script(dir.path(), c.script);
    ASSERT_TRUE(loaded.failure) << c.script;
    EXPECT_THAT(loaded.failure->trace, HasSubstr(c.error));
    // A failed load still returns a usable configuration next to the failure, here with a list of
    // slash commands that is present and empty.
    EXPECT_TRUE(loaded.config->slash_commands->empty());
  }
}

TEST_F(ScriptKindsTest, EachLoadHasItsOwnClasses) {
  // `leaked` is worked out before the class is defined. On the second load it would be "True" if
  // the first load had left its class on the shared tavreldev module.
  const char* script = R"PY(
import tavreldev
from tavreldev import Step, TavrelConfig
leaked = hasattr(tavreldev, "Mine")
class Mine(Step):
    async def run(self, sdk):
        return None
tavreldev_mine = Mine
config = TavrelConfig(steps_on_startup=[Mine()], system_message=str(leaked))
)PY";
  // Both configurations are kept alive to the end. The kinds are compared by address, and a kind
  // freed before the second load could have its address used again.
  TavrelConfigPtr first = load(script);
  TavrelConfigPtr second = load(script);
  EXPECT_EQ(*second->system_message, "False");
  EXPECT_NE(&first->steps_on_startup[0]->kind(), &second->steps_on_startup[0]->kind());
}

TEST_F(ScriptKindsTest, RestoredSessionShowsAScriptStepByItsCommonFields) {
  TavrelConfigPtr config = load(COMMIT_STEP);
  auto node = HistoryNode::make(config->steps_on_startup.at(0), 0);
  // The node is saved while the script kind exists, then the configuration is dropped, as when a
  // session is read back without its script loaded.
  json::value saved = node->to_json();
  config.reset();
  auto restored = HistoryNode::from_json(saved);
  // CommitStep cannot be found by name, so the restored step is of the plain Step kind. The common
  // fields, such as the name checked next, come back with it.
  EXPECT_EQ(&restored->step->kind(), &Step::kind_info());
  EXPECT_EQ(restored->step->name, "Commit");
}

TEST_F(ScriptKindsTest, ProviderMistakesAreRefusedAtLoadNamingTheClass) {
  // The text stops inside the class, so each `body` below starts with indented lines that go on
  // with it.
  const std::string head = R"PY(
from tavreldev import ContextProvider, TavrelConfig
class Tickets(ContextProvider):
    title = "tickets"
    async def provide_context_items(self, workspace_dir):
        return []
)PY";
  struct Case {
    std::string body;
    std::string error;
  };
  // The first three cases override methods that a script's provider may not replace. The last
  // three keep the class valid and give a bad title when the provider is made: two belong to
  // built-in providers, and one holds the "-" that joins title and item in ids such as
  // "tickets-TAV-1".
  for (const Case& c : std::vector<Case>{
           {"    async def get_chat_messages(self):\n        return []\n",
            "class Tickets: get_chat_messages cannot be overridden"},
           {"    async def delete_context_with_ids(self, ids):\n        pass\n",
            "class Tickets: delete_context_with_ids cannot be overridden"},
           {"    async def add_context_item(self, id, query):\n        pass\n",
            "class Tickets: add_context_item cannot be overridden"},
           {"    pass\nconfig = TavrelConfig(context_providers=[Tickets(title='file')])\n",
            "context provider Tickets: the title \"file\" is taken by a built-in provider"},
           {"    pass\nconfig = TavrelConfig(context_providers=[Tickets(title='code')])\n",
            "context provider Tickets: the title \"code\" is taken by a built-in provider"},
           {"    pass\nconfig = TavrelConfig(context_providers=[Tickets(title='my-tickets')])\n",
            "context provider Tickets: the title \"my-tickets\" holds \"-\""},
       }) {
    std::string script = head + c.body;
    // The method cases bring no configuration of their own. With this line added, the forbidden
    // override is the one thing wrong with the script.
    if (script.find("config =") == std::string::npos) script += "config = TavrelConfig(context_providers=[Tickets()])\n";
    LoadedConfig loaded = load_script(dir.path(), script);
    ASSERT_TRUE(loaded.failure) << script;
    EXPECT_THAT(loaded.failure->trace, HasSubstr(c.error));
    EXPECT_TRUE(loaded.config->context_providers.empty());
  }
}

TEST_F(ScriptKindsTest, InstalledPackagesStayLoadedAndTheUsersOwnModulesAreReadAfresh) {
  // An installed package (a site-packages folder) and a module of the
  // user's own folder, both imported through paths the script adds.
  const auto site = dir.path() / "lib" / "site-packages";
  // Unlike `site`, this path has no site-packages folder in it, which is the difference the test
  // is about.
  const auto mine = dir.path() / "mine";
  std::filesystem::create_directories(site / "fakepkg");
  std::filesystem::create_directories(mine);
  std::ofstream(site / "fakepkg" / "__init__.py") << "loads = 0\n";
  std::ofstream(mine / "usermod.py") << "loads = 0\n";
  // json::serialize gives a quoted string with backslashes escaped, which Python reads as a string
  // literal too. Assigning to sys.path[:0] inserts both folders at the front, so they are searched
  // before the other entries.
  const std::string script = "import sys\nsys.path[:0] = [" + json::serialize(json::value(site.string())) + ", " +
                             json::serialize(json::value(mine.string())) + R"PY(]
import fakepkg, usermod
from tavreldev import TavrelConfig
fakepkg.loads += 1
usermod.loads += 1
config = TavrelConfig(system_message="%d %d" % (fakepkg.loads, usermod.loads))
)PY";
  // Both modules start at 0 and are raised to 1 here. On the second load the package goes from 1
  // to 2, while usermod.py is run again, starts at 0 and gives 1.
  EXPECT_EQ(*load(script)->system_message, "1 1");
  // The package is the same module object; the user's module is new.
  EXPECT_EQ(*load(script)->system_message, "2 1");
}

// ---------------------------------------------------------------- through the engine

class ScriptEngineTest : public testing::EngineTest {
 protected:
  // Replaces the base class's set-up, since the session can only start once a script has been
  // chosen. Tests call start() instead, and nothing in `ide`, `llm` or `config` may be used before
  // that.
  void SetUp() override {}
  void TearDown() override {
    // A test may have pointed the override at an engine that lived in its own body and is gone by
    // now. GoogleTest calls TearDown after a failed assertion too, so the address does not reach
    // the next test.
    meilisearch::set_engine_url_override("");
    EngineTest::TearDown();
  }

  // Loads `script` and starts the session with its configuration, the
  // scripted model in the default slot.
  void start(const std::string& script) {
    LoadedConfig loaded = load_script(workspace.path(), script);
    ASSERT_FALSE(loaded.failure) << loaded.failure->trace;
    ide = std::make_shared<testing::FakeIde>();
    ide->workspace_directory = workspace.path().string();
    ide->unique_id = "test-unique-id";
    llm = std::make_shared<ScriptedLLM>();
    // The loaded configuration must be in place before its models are replaced. `llm` is shared
    // with the models, so a test can still script answers after start() has returned.
    config = loaded.config;
    config->models = std::make_shared<Models>();
    config->models->default_ = llm;
    config->allow_anonymous_telemetry = false;
    // Has to be set before start_autopilot(). A configuration with a policy_override gets its own
    // policy instead, as the test with the Once policy shows.
    services.default_policy = []() -> PolicyPtr { return make_record<DefaultPolicy>(); };
    start_autopilot();
  }

  // Returns the shared object itself, not a copy, so a test can read from it what a run has
  // changed. at() throws for an index past the list.
  StepPtr startup_step(std::size_t i = 0) { return config->steps_on_startup.at(i); }

  // Starts a run of `step` that goes on while the test looks at it.
  void spawn_run(StepPtr step) {
    // co_spawn keeps the lambda, and with it the captured `step`, until the coroutine ends.
    // Nothing of the run happens before the test turns the io_context with run() or run_until().
    asio::co_spawn(ioc, [this, step]() -> asio::awaitable<void> {
      co_await autopilot->_run_singular_step(step);
      // Reached when the step returns normally. `detached` drops an exception that leaves the
      // coroutine, and the flag would then stay false.
      run_done = true;
    }, asio::detached);
  }

  std::shared_ptr<InternalErrorObservation> error_of(std::size_t i) const {
    // The cast gives null both when the node has no observation and when it has one of another
    // type, so a null also serves as the check that no error was recorded.
    return std::dynamic_pointer_cast<InternalErrorObservation>(node(i)->observation);
  }

  // spawn_run() does not clear this. A test that waits for a second run has to set it to false
  // first, or the wait would end at once on the first run's result.
  bool run_done = false;
};

TEST_F(ScriptEngineTest, StepRunsCommandsAsksTheModelAndRunsASubStep) {
  start(R"PY(
from tavreldev import Step, MessageStep, TavrelConfig, TextObservation

class CommitStep(Step):
    name = "Commit"
    prompt: str = "Write a commit message for this diff:"

    async def run(self, sdk):
        diff = await sdk.run("git diff")
        message = await sdk.models.default.complete(self.prompt + "\n" + diff)
        seen = await sdk.run_step(MessageStep(name="Commit message", message=message))
        return TextObservation(text="shown: " + seen.text)

config = TavrelConfig(steps_on_startup=[CommitStep()])
)PY");
  // The IDE's answer to the command that sdk.run sends; it becomes `diff` in the script.
  ide->script("runCommand", {{"output", "-old\n+new"}});
  // The shell step's description is asked for first: its task starts as the
  // step ends, the script's call at the loop's next turn.
  llm->script_completion("Ran git diff");
  // Answers are used in the order they are scripted, so this second one goes to the script's
  // complete() call. Swapping the two would make the description the commit message.
  llm->script_completion("Replace old by new");
  ObservationPtr observation;
  run([&]() -> asio::awaitable<void> { observation = co_await autopilot->_run_singular_step(startup_step()); });

  // sdk.run adds a step of its own to the timeline, so one line of the script shows as a node
  // between the script's step and its message.
  EXPECT_EQ(names(), (std::vector<std::string>{"Commit", "Run Shell Commands", "Commit message"}));
  ASSERT_EQ(ide->sent_of("runCommand").size(), 1u);
  EXPECT_EQ(ide->sent_of("runCommand")[0].data["command"], "git diff");
  ASSERT_EQ(llm->requests().size(), 2u);
  // The prompt field, a newline and the command's output, joined by the script.
  EXPECT_EQ(llm->requests()[1].prompt, "Write a commit message for this diff:\n-old\n+new");
  EXPECT_EQ(node(2)->step->get("message").as_string(), "Replace old by new");
  // The shell step was started from inside CommitStep, so it lies one level below it.
  EXPECT_EQ(node(1)->depth, 1);
  auto text = std::dynamic_pointer_cast<TextObservation>(observation);
  ASSERT_TRUE(text);
  // `seen` is what MessageStep returned, handed back to the script through run_step; its text is
  // the model's answer.
  EXPECT_EQ(text->text, "shown: Replace old by new");
  // The same object, not an equal one: the node keeps the observation that the run returned.
  EXPECT_EQ(node(0)->observation, observation);
}

TEST_F(ScriptEngineTest, StepIsOfferedToTheFunctionCallingChatWithItsFieldsAsParameters) {
  start(R"PY(
from tavreldev import ChatWithFunctions, Step, TavrelConfig, TextObservation

class Greet(Step):
    name = "Greet Someone"
    person: str
    times: int = 1

    async def run(self, sdk):
        return TextObservation(text=" ".join(["Hello " + self.person] * self.times))

config = TavrelConfig(steps_on_startup=[
    ChatWithFunctions(user_input="greet Ann twice", functions=[Greet(person="anyone")])])
)PY");
  auto chat = std::dynamic_pointer_cast<ChatWithFunctions>(startup_step());
  ASSERT_TRUE(chat);
  // Makes the chat talk to the scripted model. It must be set before the step runs.
  chat->model_factory = [this] { return llm; };
  // The arguments come in two pieces, neither of which is valid JSON alone; joined they read
  // {"person": "Ann", "times": 2}. The next script_chat is the model's answer once the function
  // has run.
  llm->script_chat({{{"function_call", {{"name", "GreetSomeone"}, {"arguments", "{\"person\": \"Ann\", "}}}},
                    {{"function_call", {{"arguments", "\"times\": 2}"}}}}});
  llm->script_chat({{{"content", "Done"}}});
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(chat); });

  // The name on offer is "Greet Someone" without its space. `person` is required because the class
  // gives it no default, even though the instance in `functions` holds "anyone".
  json::value offered = llm->requests().at(0).args.at("functions").as_array().at(0);
  EXPECT_EQ(offered.at("name"), "GreetSomeone");
  EXPECT_EQ(offered.at("parameters"), json::parse(R"({"title": "Greet", "type": "object", "properties": {
      "person": {"title": "Person", "type": "string"},
      "times": {"title": "Times", "default": 1, "type": "integer"}}, "required": ["person"]})"));
  // The chat adds other nodes as well, so the step is looked for by its class name. It stays null
  // if the function was never called, which the assertion below catches.
  HistoryNodePtr greet;
  for (const auto& n : autopilot->history->timeline)
    if (n->step->kind().name == "Greet") greet = n;
  ASSERT_TRUE(greet);
  auto text = std::dynamic_pointer_cast<TextObservation>(greet->observation);
  ASSERT_TRUE(text);
  // The call's values win over those of the offered instance: Ann replaces "anyone", and times 2
  // replaces the default 1, so the greeting comes twice.
  EXPECT_EQ(text->text, "Hello Ann Hello Ann");
}

TEST_F(ScriptEngineTest, SubclassOfAStepKindKeepsItsFieldsAndBehaviour) {
  // Loud changes its own field and then calls the built-in run through super(), so that run must
  // see the new message. Hello gives an inherited field a new default without declaring its type
  // again.
  start(R"PY(
from tavreldev import MessageStep, TavrelConfig

class Loud(MessageStep):
    suffix: str = "!"

    async def run(self, sdk):
        self.message = self.message + self.suffix
        return await super().run(sdk)

class Hello(MessageStep):
    message = "Hello"

config = TavrelConfig(steps_on_startup=[Loud(message="Hi", suffix="!!"), Hello()])
)PY");
  ObservationPtr loud, hello;
  run([&]() -> asio::awaitable<void> {
    loud = co_await autopilot->_run_singular_step(startup_step(0));
    hello = co_await autopilot->_run_singular_step(startup_step(1));
  });
  ASSERT_TRUE(std::dynamic_pointer_cast<TextObservation>(loud));
  // "Hi" with the suffix "!!" given to the constructor, not the class default "!".
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(loud)->text, "Hi!!");
  ASSERT_TRUE(std::dynamic_pointer_cast<TextObservation>(hello));
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(hello)->text, "Hello");
  // MessageStep's own description, from its message.
  run_until([&] { return startup_step(1)->description == std::optional<std::string>("Hello"); });
  // The inherited fields keep their place and the script's `suffix` comes last. The message holds
  // the value that run() assigned, not the "Hi" it was built with.
  EXPECT_EQ(startup_step(0)->to_json_text(),
            R"({"name": "Message", "hide": false, "description": "Hi!!", "system_message": null, "chat_context": [], )"
            R"("manage_own_chat_context": false, "message": "Hi!!", "suffix": "!!"})");
}

TEST_F(ScriptEngineTest, StepStreamsAChatIntoItsDescription) {
  start(R"PY(
from tavreldev import Step, ChatMessage, TavrelConfig

class Poem(Step):
    async def run(self, sdk):
        self.description = ""
        messages = [ChatMessage(role="user", content="A poem", summary="A poem")]
        async for delta in sdk.models.default.stream_chat(messages, temperature=0.1):
            self.description += delta.get("content") or ""
            await sdk.update_ui()

config = TavrelConfig(steps_on_startup=[Poem()])
)PY");
  // The first piece carries a role and no content, which is the case the script's `or ""` is there
  // for.
  llm->script_chat({{{"role", "assistant"}}, {{"content", "Roses "}}, {{"content", "are red"}}});
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(startup_step()); });

  EXPECT_EQ(startup_step()->description, "Roses are red");
  ASSERT_EQ(llm->requests().size(), 1u);
  // The keyword argument given to stream_chat in the script arrives among the request's arguments.
  EXPECT_EQ(llm->requests()[0].args.at("temperature").as_double(), 0.1);
  EXPECT_EQ(llm->open_streams(), 0);
  bool partial_shown = false;
  // The closing quote right after "Roses " matters: the finished text "Roses are red" would not
  // match, so a hit proves that a push went out between the two pieces.
  for (const auto& text : pushes) partial_shown |= text.find("\"description\": \"Roses \"") != std::string::npos;
  EXPECT_TRUE(partial_shown);
  EXPECT_FALSE(error_of(0));
}

TEST_F(ScriptEngineTest, RaisedErrorsShowUnderTheirTitleAndRetryRunsAgain) {
  // `attempts` belongs to the module, so it outlives a single run and counts them: the first
  // raises an exception, the second fails through sdk.raise_exception and the third succeeds.
  start(R"PY(
from tavreldev import Step, TavrelConfig, TavrelCustomException, TextObservation

attempts = []

class Flaky(Step):
    async def run(self, sdk):
        attempts.append(1)
        if len(attempts) == 1:
            raise TavrelCustomException("The diff is empty", "Nothing to commit")
        if len(attempts) == 2:
            sdk.raise_exception("Still empty", "Nothing yet")
        return TextObservation(text="run %d" % len(attempts))

class Broken(Step):
    async def run(self, sdk):
        raise ValueError("bad value")

config = TavrelConfig(steps_on_startup=[Flaky(), Broken()])
)PY");
  // Started with spawn_run because a failed step does not end the run: it waits for the user to
  // retry or delete it, so awaiting it here would block the test.
  spawn_run(startup_step(0));
  // The timeline is empty until the loop has turned, so its size is checked before node 0 is read.
  run_until([&] { return !autopilot->history->timeline.empty() && error_of(0); });
  EXPECT_EQ(error_of(0)->title, "Nothing to commit");
  EXPECT_EQ(error_of(0)->error, "The diff is empty");
  run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(0); });
  // A retry adds a node instead of using the failed one again, so the second error is at index 1
  // and the timeline has two entries.
  run_until([&] { return autopilot->history->timeline.size() == 2 && error_of(1); });
  EXPECT_EQ(error_of(1)->title, "Nothing yet");
  run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(1); });
  // The run that began with spawn_run ends only now, after two retries, and the last node holds
  // the result.
  run_until([&] { return run_done; });
  auto text = std::dynamic_pointer_cast<TextObservation>(autopilot->history->timeline.back()->observation);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "run 3");

  // Still true from the first run.
  run_done = false;
  spawn_run(startup_step(1));
  // The timeline already has entries, so size() - 1 cannot wrap around. Until Broken has its node,
  // the last one holds the text of run 3, for which error_of gives null, and the wait goes on.
  run_until([&] { return error_of(autopilot->history->timeline.size() - 1) != nullptr; });
  auto error = error_of(autopilot->history->timeline.size() - 1);
  // For an ordinary Python exception the title is its message, and the error text is the trace.
  EXPECT_EQ(error->title, "bad value");
  // The script's own trace, with the line that raised.
  EXPECT_THAT(error->error, HasSubstr("Traceback (most recent call last):"));
  EXPECT_THAT(error->error, HasSubstr("raise ValueError(\"bad value\")"));
  EXPECT_THAT(error->error, HasSubstr("ValueError: bad value"));
}

TEST_F(ScriptEngineTest, ServerErrorsReachTheScriptAsPythonExceptions) {
  start(R"PY(
from tavreldev import Step, TavrelConfig, TextObservation, ValidationError

class Careful(Step):
    async def run(self, sdk):
        caught = []
        try:
            await sdk._ensure_absolute_path("missing.txt")
        except RuntimeError as e:
            caught.append("RuntimeError: " + str(e))
        try:
            await sdk.models.default.complete("hi")
        except RuntimeError as e:
            caught.append("model: " + str(e))
        return TextObservation(text="\n".join(caught))

class Careless(Step):
    async def run(self, sdk):
        await sdk._ensure_absolute_path("missing.txt")

config = TavrelConfig(steps_on_startup=[Careful(), Careless()])
)PY");
  // The model gives one piece and then fails. complete() raises in the script instead of returning
  // the partial text.
  llm->script_completion({"partial"}, "the model failed");
  ObservationPtr observation;
  run([&]() -> asio::awaitable<void> { observation = co_await autopilot->_run_singular_step(startup_step(0)); });
  auto text = std::dynamic_pointer_cast<TextObservation>(observation);
  ASSERT_TRUE(text);
  // Both failures arose in the server and were caught as RuntimeError, with the plain message as
  // their text; the step then went on to return normally.
  EXPECT_EQ(text->text, "RuntimeError: Path missing.txt does not exist\nmodel: the model failed");

  // Not caught: the server's error itself fails the step.
  spawn_run(startup_step(1));
  // Node 0 is Careful's, so Careless is expected at index 1.
  run_until([&] { return error_of(1) != nullptr; });
  EXPECT_EQ(error_of(1)->title, "Path missing.txt does not exist");
  EXPECT_THAT(error_of(1)->error, HasSubstr("Path missing.txt does not exist"));
  // The user must not see C++ type names in the error.
  EXPECT_THAT(error_of(1)->error, Not(HasSubstr("std::")));
}

TEST_F(ScriptEngineTest, StepDeletedWhileItAwaitsStopsThere) {
  start(R"PY(
from tavreldev import Step, MessageStep, TavrelConfig

events = []

class Ask(Step):
    async def run(self, sdk):
        try:
            answer = await sdk.wait_for_user_input()
            await sdk.run_step(MessageStep(name="After", message=answer))
        finally:
            events.append("cleaned up")

config = TavrelConfig(steps_on_startup=[Ask()])
)PY");
  // The step stays suspended in wait_for_user_input, so the run is spawned and the test goes on
  // beside it.
  spawn_run(startup_step());
  run_until([&] { return !autopilot->history->timeline.empty(); });
  run([&]() -> asio::awaitable<void> {
    // The order is the point: the input arrives after the deletion and must not wake the step. The
    // wait that follows shows that the run still comes to an end.
    co_await autopilot->delete_at_index(0);
    autopilot->give_user_input("too late", 0);
    co_await testing::wait_until([&] { return run_done; });
  });
  // No "After" node: the script did not get past the await.
  EXPECT_EQ(names(), (std::vector<std::string>{"Ask"}));
  EXPECT_TRUE(node(0)->deleted);
  // A deletion is not reported as an error of the step.
  EXPECT_FALSE(error_of(0));
}

// The model keeps streaming (held after its first piece): deleting the step
// stops the stream where it is, not when the model is done.
TEST_F(ScriptEngineTest, StepDeletedWhileAModelStreamsStopsTheStream) {
  start(R"PY(
import asyncio
from tavreldev import Step, ChatMessage, TavrelConfig

events = []

class Poem(Step):
    async def run(self, sdk):
        self.description = ""
        messages = [ChatMessage(role="user", content="A poem", summary="A poem")]
        try:
            async for delta in sdk.models.default.stream_chat(messages):
                self.description += delta.get("content") or ""
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

config = TavrelConfig(steps_on_startup=[Poem()])
)PY");
  llm->script_chat({{{"role", "assistant"}, {"content", "Roses "}}, {{"content", "are red"}}});
  // The hold is never released in this test, so run_done can become true only because the deletion
  // ends the stream.
  llm->state->hold = [] { return true; };
  spawn_run(startup_step());
  // Waits for the request as well as the node, so that the script is already in its stream_chat
  // call when the step is deleted.
  run_until([&] { return !autopilot->history->timeline.empty() && llm->requests().size() == 1; });
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->delete_at_index(0);
    co_await testing::wait_until([&] { return run_done; });
  });
  EXPECT_TRUE(node(0)->deleted);
  EXPECT_FALSE(error_of(0));
  EXPECT_EQ(llm->open_streams(), 0) << "the model's stream is closed";
  // What had arrived before the deletion stays in the description. value_or guards against a
  // description that was never set.
  EXPECT_NE(node(0)->step->description.value_or("").find("Roses"), std::string::npos);
}

// A subclass of a built-in streaming step, with the inherited run or one
// that calls it: the answer streams into the script's own record.
class InheritedRunTest : public ScriptEngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InheritedRunTest, StreamsIntoTheScriptsRecordKeepsItOnFailureAndStopsWhenDeleted) {
  // The parameter is put in as the body of the class, which is why its values carry their own
  // indentation. The two Answer steps serve the two halves of the test: a failing model, then a
  // deletion.
  start(std::string(R"PY(
from tavreldev import SimpleChatStep, TavrelConfig

class Answer(SimpleChatStep):
)PY") + GetParam() + R"PY(

config = TavrelConfig(steps_on_startup=[Answer(), Answer()])
)PY");
  // The model fails part-way through.
  llm->script_chat({{{"role", "assistant"}}, {{"content", "Roses "}}, {{"content", "are red"}}}, "the connection dropped");
  // The failed step waits for the user, so this run ends only when the node is deleted further
  // down.
  spawn_run(startup_step(0));
  run_until([&] { return !autopilot->history->timeline.empty() && error_of(0); });
  bool partial_shown = false;
  for (const auto& text : pushes) partial_shown |= text.find("\"description\": \"Roses \"") != std::string::npos;
  EXPECT_TRUE(partial_shown) << "the answer is shown while it streams";
  // The error does not wipe the answer: both pieces received before the failure are kept.
  EXPECT_EQ(node(0)->step->description, std::optional<std::string>("Roses are red"));
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->delete_at_index(0);
    co_await testing::wait_until([&] { return run_done; });
  });

  // The user deletes the answer while it streams.
  run_done = false;
  llm->script_chat({{{"role", "assistant"}, {"content", "Violets "}}, {{"content", "are blue"}}});
  // Holds the stream after "Violets ", so the deletion falls in the middle of the answer.
  llm->state->hold = [] { return true; };
  spawn_run(startup_step(1));
  // The deleted first answer keeps its place in the timeline, so the second one is at index 1.
  const std::size_t at = 1;
  run_until([&] {
    return autopilot->history->timeline.size() > at &&
           node(at)->step->description == std::optional<std::string>("Violets ");
  });
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->delete_at_index(static_cast<std::int64_t>(at));
    // Released after the deletion. "are blue" could now be delivered, and the description checked
    // at the end shows that it is not added.
    llm->state->hold = [] { return false; };
    co_await testing::wait_until([&] { return run_done; });
  });
  EXPECT_EQ(llm->open_streams(), 0) << "the model's stream is closed";
  // One request for each of the two runs.
  EXPECT_EQ(llm->requests().size(), 2u) << "no title is asked for a deleted answer";
  EXPECT_TRUE(node(at)->step->hide) << "the deleted answer stays hidden";
  EXPECT_EQ(node(at)->step->description, std::optional<std::string>("Violets "));
}

// The first body leaves the inherited run as it is; the second overrides it and calls it through
// super(). Both must behave alike.
INSTANTIATE_TEST_SUITE_P(Subclasses, InheritedRunTest,
                         ::testing::Values("    pass", "    async def run(self, sdk):\n        return await super().run(sdk)"));

TEST_F(ScriptEngineTest, AwaitingSomethingElseFailsTheStepClearly) {
  start(R"PY(
import asyncio
from tavreldev import Step, TavrelConfig

class Yielding(Step):
    async def run(self, sdk):
        await asyncio.sleep(0)

class Sleepy(Step):
    async def run(self, sdk):
        await asyncio.sleep(0.1)

config = TavrelConfig(steps_on_startup=[Yielding(), Sleepy()])
)PY");
  // asyncio.sleep(0) merely yields once, while sleep(0.1) waits on a timer. Neither comes from the
  // SDK, and both must end in the same clear error, not in a step that hangs.
  for (std::size_t i : {0u, 1u}) {
    run_done = false;
    spawn_run(startup_step(i));
    // The size is checked first because the node for step `i` appears only once the loop has run.
    run_until([&] { return autopilot->history->timeline.size() > i && error_of(i); });
    const std::string name = startup_step(i)->name;
    // The class name followed by the step's name in quotes. Neither class sets a name, so both are
    // the same: Yielding "Yielding" awaited.
    EXPECT_THAT(error_of(i)->error, HasSubstr(name + " \"" + name + "\" awaited"));
    EXPECT_THAT(error_of(i)->error, HasSubstr("not an operation of the Tavrel SDK"));
  }
}

TEST_F(ScriptEngineTest, PythonHoldingTheLoopIsLoggedWithTheStepsName) {
  start(R"PY(
import time
from tavreldev import Step, TavrelConfig

class Blocking(Step):
    name = "Slow commit"
    async def run(self, sdk):
        time.sleep(1.1)

config = TavrelConfig(steps_on_startup=[Blocking()])
)PY");
  // Made after start(), so warnings logged while the session starts are not counted below.
  LogCapture log;
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(startup_step()); });
  auto warnings = log.messages(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  // The text stops after "1." so that a sleep of 1.1 seconds still matches on a slower machine, up
  // to just under 2 seconds.
  EXPECT_THAT(warnings[0], HasSubstr("Blocking \"Slow commit\" held the event loop for 1."));
}

TEST_F(ScriptEngineTest, PolicyOverrideChoosesStepsAndEndsTheRun) {
  start(R"PY(
from tavreldev import Policy, MessageStep, TavrelConfig

class Once(Policy):
    greeting: str = "Hello"

    def next(self, config, history):
        if len(history.timeline) == 0:
            return MessageStep(name=self.greeting, message=str(config.temperature))
        return None

config = TavrelConfig(policy_override=Once(greeting="Hi"), temperature=0.25)
)PY");
  EXPECT_EQ(autopilot->policy->kind().name, "Once");
  // next() is asked twice: the empty timeline gives the message step, then the timeline has one
  // entry and None ends the run.
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_policy(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"Hi"}));
  // The script's policy receives the session's configuration, so the message is the text of the
  // temperature 0.25.
  EXPECT_EQ(node(0)->step->get("message").as_string(), "0.25");
  EXPECT_FALSE(autopilot->active());
}

TEST_F(ScriptEngineTest, ScriptsSeeTheSessionsHistoryAndAPolicysArgumentsReadOnly) {
  // attempts() collects the refusals as text, since an assertion in C++ cannot see a Python
  // exception. Meddle acts only when the timeline has exactly one entry: after Peek has run, and
  // no longer once its own message has been added.
  start(R"PY(
from tavreldev import Policy, Step, MessageStep, TavrelConfig, TextObservation

def attempts(target, changes):
    out = []
    for change in changes:
        try:
            change(target)
            out.append("accepted")
        except AttributeError as e:
            out.append(str(e))
    return "\n".join(out)

class Meddle(Policy):
    def next(self, config, history):
        if len(history.timeline) != 1:
            return None
        tried = attempts(history, [
            lambda h: setattr(h, "current_index", -5),
            lambda h: h.timeline.clear(),
            lambda h: setattr(h.timeline[0], "deleted", True),
            lambda h: setattr(h.timeline[0].step, "name", "Renamed"),
        ]) + "\n" + attempts(config, [lambda c: setattr(c, "temperature", 1.0)])
        return MessageStep(name="Tried", message=tried)

class Peek(Step):
    async def run(self, sdk):
        return TextObservation(text=attempts(sdk.history, [lambda h: setattr(h, "current_index", -5)]))

config = TavrelConfig(policy_override=Meddle(), steps_on_startup=[Peek()], temperature=0.25)
)PY");
  ObservationPtr peeked;
  // Peek has to run first: with an empty timeline Meddle would return None at once.
  run([&]() -> asio::awaitable<void> { peeked = co_await autopilot->_run_singular_step(startup_step()); });
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_policy(); });

  // The reason shared by all the refusals, for the history from sdk.history as well as for the
  // arguments of next().
  const std::string refused = "the session's history (sdk.history) and the config and history a policy's next "
                              "receives are read-only";
  auto text = std::dynamic_pointer_cast<TextObservation>(peeked);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "cannot set History.current_index: " + refused);
  ASSERT_EQ(names(), (std::vector<std::string>{"Peek", "Tried"}));
  std::vector<std::string> lines;
  // The message has one line per attempt, four on the history and one on the configuration. A
  // change that went through would show as "accepted".
  std::istringstream tried(node(1)->step->get("message").as_string());
  for (std::string line; std::getline(tried, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "cannot set History.current_index: " + refused,
                       "cannot set History.timeline: " + refused,
                       "cannot set HistoryNode.deleted: " + refused,
                       "cannot set Peek.name: " + refused,
                       "cannot set TavrelConfig.temperature: " + refused,
                   }));
  // The message alone does not prove that nothing changed, so the server's own objects are checked
  // too.
  EXPECT_FALSE(node(0)->deleted);
  EXPECT_EQ(node(0)->step->name, "Peek");
  EXPECT_EQ(config->temperature, 0.25);

  // The server never reads outside the timeline, whatever its index says.
  History history;
  history.add_node(HistoryNode::make(startup_step(), 0));
  history.add_node(HistoryNode::make(startup_step(), 0));
  // Set after the nodes are added, and far enough below zero that the step after it is outside the
  // timeline as well. At -1, just before the start, the first step is the next one.
  history.current_index = -5;
  EXPECT_EQ(history.take_next_step(), nullptr);
  history.current_index = -1;
  EXPECT_EQ(history.take_next_step(), startup_step());
}

TEST_F(ScriptEngineTest, PrivateAttributesLastAsLongAsTheStep) {
  // run(), describe() and reverse() are separate calls from the server. `_started` is found in the
  // later ones only if they all reach the same Python object. The getattr default covers
  // describe() before any reverse.
  start(R"PY(
from tavreldev import Step, TavrelConfig

class Remember(Step):
    async def run(self, sdk):
        self._started = "kept"

    async def describe(self, models):
        return "described with " + self._started + getattr(self, "_reversed", "")

    async def reverse(self, sdk):
        self._reversed = ", reversed with " + self._started

config = TavrelConfig(steps_on_startup=[Remember()])
)PY");
  std::string described, after_reverse;
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->_run_singular_step(startup_step());
    described = co_await startup_step()->describe(config->models);
    // Runs the script's reverse(), which reads what run() stored and adds its own private
    // attribute for the second describe().
    co_await autopilot->reverse_to_index(0);
    after_reverse = co_await startup_step()->describe(config->models);
  });
  EXPECT_EQ(described, "described with kept");
  EXPECT_EQ(after_reverse, "described with kept, reversed with kept");
  // Private: not in the record's JSON form.
  EXPECT_EQ(startup_step()->to_json_text().find("_started"), std::string::npos);
}

TEST_F(ScriptEngineTest, MisusedOperationsSayWhatWasExpected) {
  // The attempts are called without await, so the errors must be raised by the call itself. `kept`
  // carries a policy's history out of next(), to be used when that call is long over.
  start(R"PY(
from tavreldev import MessageStep, Policy, Step, TavrelConfig, TextObservation

kept = []

class Keep(Policy):
    def next(self, config, history):
        kept.append(history)
        return None

class Misuse(Step):
    async def run(self, sdk):
        out = []
        for attempt in (lambda: sdk.apply_filesystem_edit("rm -rf build"),
                        lambda: sdk.ide.applyFileSystemEdit(42),
                        lambda: sdk.context.get("missing"),
                        lambda: kept[0].timeline):
            try:
                attempt()
                out.append("accepted")
            except Exception as e:
                out.append(type(e).__name__ + ": " + str(e))
        return TextObservation(text="\n".join(out))

config = TavrelConfig(policy_override=Keep(), steps_on_startup=[Misuse()])
)PY");
  ObservationPtr observation;
  run([&]() -> asio::awaitable<void> {
    // The policy must run first, as it fills `kept`; otherwise kept[0] would raise an IndexError
    // instead of the error under test.
    co_await autopilot->run_policy();
    observation = co_await autopilot->_run_singular_step(startup_step());
  });
  auto text = std::dynamic_pointer_cast<TextObservation>(observation);
  ASSERT_TRUE(text);
  std::vector<std::string> lines;
  std::istringstream out(text->text);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  const std::string edits =
      "must be a file-system edit (FileEdit, AddFile, DeleteFile, RenameFile, AddDirectory, DeleteDirectory, "
      "RenameDirectory, DeleteDirectoryRecursive or SequentialFileSystemEdit), not ";
  // Fatal, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "TypeError: edit " + edits + "str");
  EXPECT_EQ(lines[1], "TypeError: edit " + edits + "int");
  // An unknown id raises an error instead of giving None. The quotes come from Python, whose
  // KeyError prints the repr of its key.
  EXPECT_EQ(lines[2], "KeyError: 'missing'");
  // A history is usable during the next() call it was passed to; kept beyond that, it says that it
  // is detached.
  EXPECT_THAT(lines[3], HasSubstr("AttributeError: this History is detached"));
}

TEST_F(ScriptEngineTest, RaisingProviderIsReportedAndTheOthersStillLoad) {
  testing::MeilisearchStandIn engine{ioc.get_executor()};
  // Both this address and the context factory on the next line must be set before start(), since
  // the providers' items are loaded as the session starts.
  meilisearch::set_engine_url_override(engine.url());
  services.session_context = session_context_factory(nullptr);
  start(R"PY(
from tavreldev import ContextProvider, ContextItem, ContextItemDescription, ContextItemId, TavrelConfig

class Broken(ContextProvider):
    title = "broken"
    async def provide_context_items(self, workspace_dir):
        raise RuntimeError("tracker unreachable")

class Tickets(ContextProvider):
    title = "tickets"
    async def provide_context_items(self, workspace_dir):
        return [ContextItem(
            description=ContextItemDescription(name="TAV-1", description="Ticket TAV-1",
                                               id=ContextItemId(provider_title=self.title, item_id="TAV-1")),
            content="Crash on start")]

config = TavrelConfig(context_providers=[Broken(), Tickets()])
)PY");
  // Broken comes first in the list and fails, yet the item of Tickets is indexed. The document's
  // key is the provider's title and the item's id, joined by "-".
  EXPECT_EQ(engine.indexes["tavrel_context_items"].count("tickets-TAV-1"), 1u);
  // The failure is shown to the user as a step that names the provider. It is the only node, so
  // the working provider adds none.
  ASSERT_EQ(names(), (std::vector<std::string>{"Context provider \"broken\" failed"}));
  EXPECT_FALSE(node(0)->active);
  EXPECT_THAT(node(0)->step->get("message").as_string(), HasSubstr("RuntimeError: tracker unreachable"));
  EXPECT_THAT(*node(0)->step->description, HasSubstr("Broken \"broken\""));
}

TEST_F(ScriptKindsTest, ProviderItemsReachTheIndexAndTheChatMessages) {
  // Declared before the engine, which uses its executor: locals are destroyed in reverse order, so
  // the engine goes first.
  asio::io_context ioc;
  testing::MeilisearchStandIn engine{ioc.get_executor()};
  meilisearch::set_engine_url_override(engine.url());
  // Fetched inherits provide_context_items and gives another title and project, so its items are
  // FE-1 and FE-2. Its get_item builds the content from the query, which sets it apart from the
  // text stored in the index.
  TavrelConfigPtr config = load(R"PY(
from tavreldev import ContextProvider, ContextItem, ContextItemDescription, ContextItemId, TavrelConfig

def ticket(title, item_id, text):
    return ContextItem(
        description=ContextItemDescription(name=item_id, description="Ticket " + item_id,
                                           id=ContextItemId(provider_title=title, item_id=item_id)),
        content=text)

class Tickets(ContextProvider):
    title = "tickets"
    project: str = "TAV"

    async def provide_context_items(self, workspace_dir):
        return [ticket(self.title, self.project + "-1", "Crash on start in " + workspace_dir),
                ticket(self.title, self.project + "-2", "Slow search")]

class Fetched(Tickets):
    title = "fetched"

    async def get_item(self, id, query):
        return ticket(self.title, id.item_id, "Fetched for " + query)

config = TavrelConfig(context_providers=[Tickets(), Fetched(project="FE")])
)PY");
  ChatMessages messages;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    auto manager = co_await ContextManager::create(config->context_providers);
    // The argument reaches the providers as workspace_dir, hence "Crash on start in /ws" in the
    // stored document.
    co_await manager->load_index("/ws");
    // From the index (the provider keeps the base kind's get_item), and from
    // the provider's own get_item.
    co_await manager->select_context_item("tickets-TAV-1", "");
    co_await manager->select_context_item("fetched-FE-2", "slow");
    messages = co_await manager->get_chat_messages();
  });
  // This fixture has no TearDown that clears the override. It is done before the ASSERT lines,
  // which could leave the test early.
  meilisearch::set_engine_url_override("");
  auto& documents = engine.indexes["tavrel_context_items"];
  ASSERT_EQ(documents.count("tickets-TAV-1"), 1u);
  EXPECT_EQ(documents["tickets-TAV-1"]["content"], "Crash on start in /ws");
  EXPECT_EQ(documents["fetched-FE-2"]["description"], "Ticket FE-2");
  ASSERT_EQ(messages.size(), 2u);
  // A message is the item's name and description, an empty line and then the content.
  EXPECT_EQ(messages[0].content, "TAV-1: Ticket TAV-1\n\nCrash on start in /ws");
  // The content comes from the provider's own get_item with the query "slow", not from the "Slow
  // search" text that was indexed.
  EXPECT_EQ(messages[1].content, "FE-2: Ticket FE-2\n\nFetched for slow");
  // Each provider keeps its selection: the index was asked only for the first.
  EXPECT_EQ(engine.count("GET", "/indexes/tavrel_context_items/documents/"), 1);
}

}  // namespace
}  // namespace tavrel
