// The step SDK: path resolution, the operations that run core steps, the
// chat context, model start-up; and the error titles of failed steps.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/session_context.h"
#include "libs/llm/errors.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/model_edit_steps.h"
#include "support/engine_fixture.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A context with fixed messages and highlighted ranges.
class FixedContext : public EmptySessionContext {
 public:
  ChatMessages messages;
  std::vector<std::pair<RangeInFileWithContents, bool>> ranges;  // with the editing mark
  boost::asio::awaitable<ChatMessages> get_chat_messages() override { co_return messages; }
  // With only_editing set, unmarked ranges are skipped; otherwise the full list comes back in its
  // stored order. The ranges are copied out, so a caller's result does not follow later changes to
  // the context.
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const override {
    std::vector<RangeInFileWithContents> out;
    for (const auto& [r, editing] : ranges)
      if (editing || !only_editing) out.push_back(r);
    return out;
  }
};

// Adds two shortcuts to the shared engine fixture: sdk() for the SDK of the fixture's autopilot,
// and await, which lets a plain test body take the result of a coroutine.
class SdkTest : public EngineTest {
 protected:
  TavrelSDK& sdk() { return *autopilot->tavrel_sdk; }
  template <class T>
  T await(asio::awaitable<T> op) {
    // T needs a default value because the result is assigned from inside the lambda. run has
    // finished before out is returned, so the captured references stay valid.
    T out{};
    run([&]() -> asio::awaitable<void> { out = co_await std::move(op); });
    return out;
  }
};

TEST_F(SdkTest, CreationStartsTheModelsWithWhatTheyAsk) {
  // A second model that asks for a key, a unique id and a log writer, beside the fixture's llm,
  // whose settings stay as they are. The checks on both show that the key and the log writer reach
  // llm2 and not llm.
  auto llm2 = std::make_shared<ScriptedLLM>();
  llm2->requires_api_key = "OPENAI_API_KEY";
  llm2->requires_unique_id = true;
  llm2->requires_write_log = true;
  config->models->medium = llm2;
  ide->secrets["OPENAI_API_KEY"] = "sk-test";
  // A new autopilot is created after the config has changed, because the models get their start
  // values during start(). Its loader returns the prepared config whatever the history holds.
  auto fresh = Autopilot::create(ide, tasks, services);
  fresh->config_loader = [c = config](History&) { return c; };
  run([&]() -> asio::awaitable<void> { co_await fresh->start(); });
  ASSERT_TRUE(llm2->state->started);
  EXPECT_EQ(llm2->state->started->api_key, "sk-test");
  EXPECT_EQ(llm2->state->started->unique_id, "test-unique-id");
  ASSERT_TRUE(llm2->state->started->write_log);
  ASSERT_TRUE(llm->state->started);
  EXPECT_FALSE(llm->state->started->api_key);
  EXPECT_FALSE(llm->state->started->write_log);
  EXPECT_EQ(fresh->tavrel_sdk->models()->small, llm) << "empty slots share the default model";

  // The log writer adds its lines to a history node, so one has to exist before the model logs.
  fresh->history->add_node(HistoryNode::make(script_step("n"), 0));
  llm2->state->started->write_log("a log line");
  EXPECT_EQ(fresh->history->timeline[0]->logs, std::vector<std::string>{"a log line"});

  // What a model reports reaches the process's telemetry.
  ASSERT_TRUE(llm->state->started->capture_event);
  llm->state->started->capture_event("proxy_server_parse_error", {{"error_title", "t"}});
  EXPECT_EQ(telemetry_events("proxy_server_parse_error"), 1u);
}

TEST_F(SdkTest, EnsureAbsolutePath) {
  workspace.put("src/main.py", "");
  // Two open files share the name util.py; the expected results show that the earlier entry wins.
  ide->open_files = {"/elsewhere/first/util.py", "/elsewhere/second/util.py"};
  // In order: an absolute path is returned even when nothing exists there; a relative path found
  // in the workspace is joined to it; a path not found there is matched against the open files by
  // file name alone, so "lib/util.py" gives a file that is in no lib folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/abs/missing.py", "/abs/missing.py"},
      {"src/main.py", workspace / "src/main.py"},
      {"util.py", "/elsewhere/first/util.py"},
      {"lib/util.py", "/elsewhere/first/util.py"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(await(sdk()._ensure_absolute_path(given)), expected) << given;
  try {
    await(sdk()._ensure_absolute_path("nowhere.py"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Path nowhere.py does not exist");
  }
}

TEST_F(SdkTest, EditFileOfAnUnknownNameFailsBeforeOpeningAnything) {
  // Name resolution comes first, so an unknown name throws before the IDE is asked to open or read
  // a file.
  EXPECT_THROW(await(sdk().edit_file("ghost.py", "make it better")), std::runtime_error);
  EXPECT_TRUE(ide->sent_of("setFileOpen").empty());
  EXPECT_TRUE(ide->sent_of("readFile").empty());
}

TEST_F(SdkTest, EditFileOfAnOpenFileRunsTheCodeEditStepOnTheWholeFile) {
  workspace.put("deep/tool.py", "line one\nline two");
  // The bare name "tool.py" does not exist at the workspace root; its place among the open files
  // is what lets it be found in the subfolder.
  ide->open_files = {workspace / "deep/tool.py"};
  // Replies must be queued before the step runs: one chat answer, here equal to the file's text,
  // and one completion.
  llm->script_chat({{{"content", "line one\nline two"}}});
  llm->script_completion("Renamed");
  await(sdk().edit_file("tool.py", "rename things"));
  ASSERT_FALSE(ide->sent_of("setFileOpen").empty());
  EXPECT_EQ(ide->sent_of("setFileOpen")[0].data.at("filepath").as_string(), workspace / "deep/tool.py");
  ASSERT_EQ(autopilot->history->timeline.size(), 1u);
  auto step = std::dynamic_pointer_cast<DefaultModelEditCodeStep>(autopilot->history->timeline[0]->step);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->user_input, "rename things");
  ASSERT_EQ(step->range_in_files.size(), 1u);
  EXPECT_EQ(step->range_in_files[0].filepath, workspace / "deep/tool.py");
  // Just the ranges are compared, so the path "f" has no effect; the step's range has to span both
  // lines of the file.
  EXPECT_EQ(step->range_in_files[0].range, RangeInFile::from_entire_file("f", "line one\nline two")->range);
}

TEST_F(SdkTest, EditFileStepRunsTheCodeEditStepAsItsSubStep) {
  workspace.put("w.py", "a\nb");
  auto step = make_record<EditFileStep>();
  step->filepath = workspace / "w.py";
  step->prompt = "improve";
  llm->script_chat({{{"content", "a\nb"}}});
  llm->script_completion("Improved");
  await(sdk().run_step(step));
  // Node 0 is the EditFileStep itself and node 1 the code edit it starts, one level deeper.
  // Calling sdk().edit_file, as in the test above, adds the code edit directly and gives a single
  // node.
  ASSERT_EQ(autopilot->history->timeline.size(), 2u);
  auto edit = std::dynamic_pointer_cast<DefaultModelEditCodeStep>(autopilot->history->timeline[1]->step);
  ASSERT_TRUE(edit);
  EXPECT_EQ(autopilot->history->timeline[1]->depth, 1);
  EXPECT_EQ(edit->user_input, "improve");
  ASSERT_EQ(edit->range_in_files.size(), 1u);
  EXPECT_EQ(edit->range_in_files[0], *RangeInFile::from_entire_file(workspace / "w.py", "a\nb"));
}

TEST_F(SdkTest, RunWithOneCommandRunsAOneElementList) {
  ide->script("runCommand", {{"output", "hello"}});
  EXPECT_EQ(await(sdk().run("echo hello")), "hello");
  auto step = std::dynamic_pointer_cast<ShellCommandsStep>(autopilot->history->timeline.at(0)->step);
  ASSERT_TRUE(step);
  // The single string is wrapped into a list, since the shell step takes several commands.
  EXPECT_EQ(step->cmds, std::vector<std::string>{"echo hello"});
}

TEST_F(SdkTest, AddFileInANewSubFolderCreatesItAndRecordsOneEditStep) {
  // The parent folders new and sub are missing at first. Making them adds no steps beyond the one
  // for the file.
  await(sdk().add_file("new/sub/file.txt", std::string("text")));
  EXPECT_EQ(workspace.read("new/sub/file.txt"), "text");
  ASSERT_EQ(autopilot->history->timeline.size(), 1u);
  EXPECT_EQ(autopilot->history->timeline[0]->step->kind().name, "FileSystemEditStep");
}

TEST_F(SdkTest, AppendToFileEditsThroughTheIdeWithoutAStep) {
  workspace.put("log.txt", "a\nb");
  run([&]() -> asio::awaitable<void> { co_await sdk().append_to_file("log.txt", "\nc"); });
  // The text is joined on as given, with no newline put in between: "a\nb" plus "\nc".
  EXPECT_EQ(workspace.read("log.txt"), "a\nb\nc");
  // In contrast to add_file, an append leaves no node in the history.
  EXPECT_TRUE(autopilot->history->timeline.empty());
}

TEST_F(SdkTest, DeleteAndFolderOperationsResolveTheirPaths) {
  workspace.put("old.txt", "x");
  await(sdk().delete_file("old.txt"));
  await(sdk().add_directory("made"));
  await(sdk().delete_directory("made"));
  EXPECT_FALSE(fs::exists(workspace / "old.txt"));
  EXPECT_FALSE(fs::exists(workspace / "made"));
  // One node for each of the three calls: deleting the file, making the folder and deleting it
  // again.
  EXPECT_EQ(autopilot->history->timeline.size(), 3u);
}

TEST_F(SdkTest, ChatContextInsertsTheContextMessagesBeforeTheLastTurn) {
  const ChatMessage c1("user", "c1", "c1"), c2("user", "c2", "c2");
  auto msg = [](const char* role) { return ChatMessage(role, role, role); };
  // The context goes in front of a closing assistant message, as in {user, assistant}. When a user
  // or function message closes the history and an assistant message stands before it, the context
  // goes ahead of that pair, so the two stay together. With a lone user message or an empty
  // history it comes first.
  const std::vector<std::pair<ChatMessages, std::vector<std::string>>> cases = {
      {{msg("assistant"), msg("user")}, {"c1", "c2", "assistant", "user"}},
      {{msg("user"), msg("assistant")}, {"user", "c1", "c2", "assistant"}},
      {{msg("user")}, {"c1", "c2", "user"}},
      {{msg("assistant"), msg("function")}, {"c1", "c2", "assistant", "function"}},
      {{}, {"c1", "c2"}},
  };
  for (const auto& [history, expected] : cases) {
    std::vector<std::string> got;
    for (const auto& m : insert_context_messages(history, {c1, c2})) got.push_back(*m.content);
    EXPECT_EQ(got, expected);
  }

  auto context = std::make_shared<FixedContext>();
  context->messages = {c1};
  autopilot->context_manager = context;
  auto step = script_step("q");
  // The history's chat messages come from the chat_context of its steps, so a node with one user
  // message is enough to combine with c1.
  step->chat_context = {msg("user")};
  autopilot->history->add_node(HistoryNode::make(step, 0));
  const ChatMessages combined = await(sdk().get_chat_context());
  ASSERT_EQ(combined.size(), 2u);
  EXPECT_EQ(*combined[0].content, "c1");
  EXPECT_EQ(autopilot->history->to_chat_history().size(), 1u) << "the history is not changed";
}

TEST_F(SdkTest, CodeContextOnlyEditingKeepsTheMarkedRanges) {
  auto context = std::make_shared<FixedContext>();
  autopilot->context_manager = context;
  EXPECT_TRUE(sdk().get_code_context(true).empty());
  context->ranges = {{RangeInFileWithContents("a", Range{}, "A"), false},
                     {RangeInFileWithContents("b", Range{}, "B"), true}};
  EXPECT_EQ(sdk().get_code_context(false).size(), 2u);
  const auto editing = sdk().get_code_context(true);
  ASSERT_EQ(editing.size(), 1u);
  EXPECT_EQ(editing[0].filepath, "b");
  // The SDK holds no earlier copy of the context, so clearing the mark on the shared object shows
  // in the next call.
  context->ranges[1].second = false;
  EXPECT_TRUE(sdk().get_code_context(true).empty());
}

TEST_F(SdkTest, EachStepAsksWhetherItsOwnNodeWasDeleted) {
  // Two answers streaming at once: the current node is the second one's.
  auto first = script_step("first");
  auto second = script_step("second");
  autopilot->history->add_node(HistoryNode::make(first, 0));
  autopilot->history->add_node(HistoryNode::make(second, 0));
  for (std::size_t deleted : {0u, 1u}) {
    SCOPED_TRACE(deleted);
    // Clears the mark left by the previous round, so that one node is deleted at a time.
    for (const auto& n : autopilot->history->timeline) n->deleted = false;
    autopilot->history->timeline[deleted]->deleted = true;
    // The answer goes by the step passed in, not by the current node: with node 0 deleted, first
    // gives true even though second was added later.
    EXPECT_EQ(sdk().step_was_deleted(*first), deleted == 0);
    EXPECT_EQ(sdk().step_was_deleted(*second), deleted == 1);
  }
  // A step without a node counts as not deleted.
  EXPECT_FALSE(sdk().step_was_deleted(*script_step("not in the history")));
}

TEST_F(SdkTest, SmallOperations) {
  EXPECT_THROW(sdk().set_loading_message("x"), NotImplementedError);
  // A secret the IDE does not have comes back as an empty string, not as an exception.
  EXPECT_EQ(await(sdk().get_user_secret("MISSING")), "");
  // An empty history has no current step and answers false; once a node is added, its deleted flag
  // decides.
  EXPECT_FALSE(sdk().current_step_was_deleted());
  autopilot->history->add_node(HistoryNode::make(script_step("n"), 0));
  autopilot->history->timeline[0]->deleted = true;
  EXPECT_TRUE(sdk().current_step_was_deleted());
  try {
    sdk().raise_exception("m", "t");
  } catch (const TavrelCustomException& e) {
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.title, "t");
  }
}

// ---------------------------------------------------------------- error titles

TEST(GetErrorTitle, EachErrorKindGetsItsTitle) {
  struct Case {
    std::exception_ptr error;
    std::string title;
  };
  // Takes the error by value as its concrete type, so the exception_ptr holds that type and not a
  // base class, and handlers can tell the kinds apart.
  const auto make = [](auto e) { return std::make_exception_ptr(e); };
  // The titles depend on more than the type. An InvalidRequestError shows its own message for the
  // code context_length_exceeded and a general title for the code "other", and a plain
  // runtime_error may be recognised by its text. The two "Cannot connect to host" rows get
  // different titles, so those words alone do not decide.
  const std::vector<Case> cases = {
      {make(APIError("server down", 503)), "OpenAI is overloaded with requests. Please try again."},
      {make(RateLimitError("slow down", 429)), "This OpenAI API key has been rate limited. Please try again."},
      {make(Timeout("late")), "OpenAI timed out. Please try again."},
      {make(InvalidRequestError("This model's maximum context length is 8192 tokens", 400, "invalid_request_error",
                                "context_length_exceeded")),
       "This model's maximum context length is 8192 tokens"},
      {make(PayloadError("Response payload is not completed")), "The request to OpenAI failed. Please try again."},
      {make(APIConnectionError("Cannot connect to host api.openai.com:443")),
       "The request failed. Please check your internet connection and try again. If this issue persists, you can "
       "use our API key for free by going to VS Code settings and changing the value of tavrel.OPENAI_API_KEY to "
       "\"\""},
      {make(InvalidRequestError("bad", 400, "invalid_request_error", "other")),
       "Invalid request sent to OpenAI. Please try again."},
      {make(std::runtime_error("429 rate_limit_ip_middleware: too many")),
       "You have reached your limit for free usage of our token. You can continue using Tavrel by entering your "
       "own OpenAI API key in VS Code settings."},
      {make(std::runtime_error("Cannot connect to host localhost:8000")),
       "The request failed. Please check your internet connection and try again."},
      {make(std::runtime_error("something else")), "something else"},
      // The user is told in words where the message says nothing to them.
      {make(std::runtime_error("")), "An unexpected error occurred in the Tavrel server."},
      {make(std::bad_alloc()), "The Tavrel server ran out of memory."},
  };
  for (const auto& c : cases) EXPECT_EQ(get_error_title(c.error), c.title);
  // Logs and telemetry keep the message as thrown, or the kind.
  EXPECT_EQ(get_error_log_title(make(std::runtime_error(""))), "std::runtime_error()");
  EXPECT_EQ(get_error_log_title(make(std::bad_alloc())), "std::bad_alloc");
  // An error with a title of its own keeps that title in the logs as well.
  EXPECT_EQ(get_error_log_title(make(Timeout("late"))), "OpenAI timed out. Please try again.");
}

}  // namespace
