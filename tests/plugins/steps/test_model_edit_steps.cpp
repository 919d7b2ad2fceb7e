// The edit steps against the test IDE and the scripted model.
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/history.h"
#include "plugins/steps/highlighted_code_steps.h"
#include "plugins/steps/model_edit_steps.h"
#include "support/fake_ide.h"
#include "support/run_async.h"
#include "support/scripted_llm.h"
#include "support/stub_sdk.h"
#include "support/temp_dir.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
using testing::FakeIde;
using testing::TempDir;

// Stands in for the SDK a step runs against. It hands out the members below, which a test fills in
// beforehand, and logs the nested steps and model starts that the step asks for, so a test can
// inspect them afterwards.
class EditSdk : public testing::StubSdk {
 public:
  std::shared_ptr<History> history_ = History::from_empty();
  std::shared_ptr<FakeIde> ide_ = std::make_shared<FakeIde>();
  ModelsPtr models_ = std::make_shared<Models>();
  TavrelConfigPtr config_ = std::make_shared<TavrelConfig>();
  ChatMessages chat;
  std::vector<RangeInFileWithContents> code_context;
  std::vector<StepPtr> steps_run;
  // When false, run_step logs the nested step and returns a null observation without running it.
  // Tests use that to look at the nested step's fields while its paths, such as /w/a.py, need not
  // exist.
  bool run_sub_steps = true;
  std::vector<LLMPtr> started;
  int deleted_after_checks = -1;  // the step counts as deleted after this many checks
  // Mutable because the check that counts is a const method.
  mutable int deletion_checks = 0;

  std::shared_ptr<History> history() const override { return history_; }
  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { return ide_; }
  std::shared_ptr<Models> models() const override { return models_; }
  std::shared_ptr<TavrelConfig> config() const override { return config_; }
  asio::awaitable<ChatMessages> get_chat_context() override { co_return chat; }
  asio::awaitable<void> update_ui() override { co_return; }
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const override {
    // An edit step must ask for the ranges marked for editing; a request for the wider context
    // fails the test here.
    EXPECT_TRUE(only_editing);
    return code_context;
  }
  bool current_step_was_deleted() const override {
    ++deletion_checks;
    // The count goes up before the comparison. With deleted_after_checks = 3, checks one to three
    // answer false and the fourth answers true; the default of -1 keeps the step alive throughout.
    return deleted_after_checks >= 0 && deletion_checks > deleted_after_checks;
  }
  asio::awaitable<void> start_model(LLMPtr llm) override {
    started.push_back(llm);
    throw std::runtime_error("model started");  // a real start would reach the network
    // Not reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself instead of surfacing where the result is awaited.
    co_return;
  }
  asio::awaitable<ObservationPtr> run_step(StepPtr step) override {
    // Logged before it runs, so a nested step that throws is still in the list.
    steps_run.push_back(step);
    if (!run_sub_steps) co_return nullptr;
    co_return co_await step->run(*this);
  }
  asio::awaitable<ObservationPtr> apply_filesystem_edit(RecordPtr edit, std::optional<std::string>,
                                                        std::optional<std::string>) override {
    // Edits go straight to the fake IDE; the two optional texts are ignored and no history entry
    // is made.
    co_await ide_->applyFileSystemEdit(edit);
    co_return nullptr;
  }
};

// Gives each test a fresh scripted model, SDK and temporary folder. A test scripts the model's
// answer, runs a step through run(), then reads what the fake IDE and the model were sent.
class EditStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests further down depend on these values: the context length bears on max_tokens, the
    // temperature is copied into the request, and the history index turns up as step_index in the
    // diffs.
    llm->max_context_length = 4096;
    sdk.models_->default_ = llm;
    sdk.models_->medium = llm;
    sdk.config_->temperature = Temperature{0.25};
    sdk.history_->current_index = 3;
  }
  template <class Body>
  void run(Body&& body) {
    // An exception thrown in the body comes out of this call, which the EXPECT_THROW and try
    // blocks around run() rely on.
    testing::run_async(ioc, std::forward<Body>(body));
  }
  std::shared_ptr<DefaultModelEditCodeStep> edit_step(std::string path, Range range, std::string request) {
    auto step = std::make_shared<DefaultModelEditCodeStep>();
    step->user_input = std::move(request);
    step->range_in_files.emplace_back(std::move(path), std::move(range));
    return step;
  }
  void script_chat(const std::vector<std::string>& pieces, std::optional<std::string> error = std::nullopt) {
    // The first delta carries a role and no content, so the steps also have to cope with a piece
    // that has no text.
    std::vector<ChatDelta> deltas = {{{"role", "assistant"}}};
    for (const auto& p : pieces) deltas.push_back({{"content", p}});
    // With an error given, the stream delivers its pieces first and then fails, as a connection
    // lost halfway would.
    llm->script_chat(std::move(deltas), std::move(error));
  }
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& m : sdk.ide_->sent) out.push_back(m.type);
    return out;
  }
  // Each entry is the text of the whole file as shown to the user, not just the edited range, in
  // the order it was sent.
  std::vector<std::string> diffs() const {
    std::vector<std::string> out;
    for (const auto& m : sdk.ide_->sent_of("showDiff")) out.emplace_back(m.data.at("replacement").as_string());
    return out;
  }
  // A complete edit reads {true, false}; a list that ends in true would mean the file was left
  // locked.
  std::vector<bool> locks() const {
    std::vector<bool> out;
    for (const auto& m : sdk.ide_->sent_of("setSuggestionsLocked")) out.push_back(m.data.at("locked").as_bool());
    return out;
  }

  asio::io_context ioc;
  TempDir dir;
  std::shared_ptr<ScriptedLLM> llm = std::make_shared<ScriptedLLM>();
  EditSdk sdk;
};

const char* const kFile = "def f():\n    return 1\n\nprint(f())\n";

TEST_F(EditStepTest, StreamsALiveDiffAndRecordsTheResult) {
  dir.put("a.py", kFile);
  auto step = edit_step(dir / "a.py", Range::from_shorthand(0, 0, 1, 12), "return 2");
  // The closing tag marks the end of the rewritten code and must not reach the file.
  script_chat({"def f():\n", "    return 2\n", "</modified_code_to_edit>"});
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });

  // The comparison fixes the order as well as the set of messages: the lock is taken before the
  // file is saved and read again, and it is released after the last diff.
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"readFile", "setFileOpen", "setSuggestionsLocked", "saveFile",
                                                    "readFile", "showDiff", "showDiff", "showDiff", "showDiff",
                                                    "setSuggestionsLocked"}));
  EXPECT_EQ(locks(), (std::vector<bool>{true, false}));
  const auto shown = diffs();
  // The old lines not yet rewritten show below the written ones.
  EXPECT_EQ(shown[0], "def f():\n\n    return 1\n\nprint(f())\n");
  EXPECT_EQ(shown.back(), "def f():\n    return 2\n\nprint(f())\n");
  EXPECT_EQ(sdk.ide_->sent_of("showDiff")[0].data.at("step_index").as_int64(), 3);

  ASSERT_EQ(llm->requests().size(), 1u);
  const auto& request = llm->requests()[0];
  EXPECT_EQ(request.args.at("temperature").as_double(), 0.25);
  // 2048 is half of the 4096 context length from SetUp.
  EXPECT_EQ(request.args.at("max_tokens").as_int64(), 2048);
  const std::string prompt = *request.messages->back().content;
  // Three line breaks follow the suffix tag: one belongs to the tag, one ends the last highlighted
  // line, and one is the empty line of the file.
  EXPECT_NE(prompt.find("<code_to_edit>\ndef f():\n    return 1\n</code_to_edit>\n<file_suffix>\n\n\nprint(f())\n"),
            std::string::npos);
  // The step stopped at the closing tag, and the stream has to be closed all the same.
  EXPECT_EQ(llm->open_streams(), 0);
  EXPECT_EQ(step->_previous_contents, "def f():\n    return 1");
  EXPECT_EQ(step->_new_contents, "def f():\n    return 2");
  EXPECT_TRUE(step->_prompt_and_completion.ends_with("<modified_code_to_edit>\ndef f():\n    return 2"));
}

TEST_F(EditStepTest, IndentedRangeGetsItsIndentationBack) {
  dir.put("a.py", kFile);
  auto step = edit_step(dir / "a.py", Range::from_shorthand(1, 0, 1, 12), "return 2");
  // The reply has no indentation, arrives as one piece holding two lines, and lacks a final line
  // break, so the step must split it into lines itself.
  script_chat({"return 2\nfoo"});
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  const std::string prompt = *llm->requests()[0].messages->back().content;
  // The four spaces shared by the range are taken off before the code is sent and put back on the
  // lines that return.
  EXPECT_NE(prompt.find("<code_to_edit>\nreturn 1\n</code_to_edit>"), std::string::npos);
  // The leftover unfinished line is kept, indented like the others.
  EXPECT_EQ(diffs().back(), "def f():\n    return 2\n    foo\n\nprint(f())\n");
}

TEST_F(EditStepTest, FailingStreamUnlocksTheFileAndFailsTheStep) {
  dir.put("a.py", kFile);
  auto step = edit_step(dir / "a.py", Range::from_shorthand(0, 0, 1, 12), "r");
  script_chat({"def f():\n"}, "connection reset");
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await step->run(sdk); }), std::runtime_error);
  // The unlock must happen on the error path too, or the user could not go on working with
  // suggestions in this file.
  EXPECT_EQ(locks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(llm->open_streams(), 0);
  // The result is recorded after the stream has ended well, so a failed run leaves it empty.
  EXPECT_EQ(step->_new_contents, "");
}

TEST_F(EditStepTest, DeletionWhileStreamingStopsWithoutFinalUpdate) {
  dir.put("a.py", kFile);
  auto step = edit_step(dir / "a.py", Range::from_shorthand(0, 0, 1, 12), "r");
  script_chat({"def g():\n", "    pass\n", "x\n"});
  sdk.deleted_after_checks = 3;  // the role piece and two lines, then deleted
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  EXPECT_EQ(diffs().size(), 2u);  // one live update per line; no final update
  EXPECT_EQ(locks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(llm->open_streams(), 0);
  // Both texts stay empty because the deleted step returns before it records a result. The lock
  // and the stream are released nevertheless, as the checks above show.
  EXPECT_EQ(step->_previous_contents, "");
  EXPECT_EQ(step->_new_contents, "");
}

TEST_F(EditStepTest, RepeatingTheCodeBelowTheRangeEndsTheStream) {
  dir.put("a.py", "x = 1\nresult = compute()\n");
  auto step = edit_step(dir / "a.py", Range::from_shorthand(0, 0, 0, 5), "r");
  // The second line equals the one just below the range, which means the model has run on into the
  // rest of the file. Reading ends there, so the line is not doubled and the next piece is not
  // used.
  script_chat({"x = 2\nresult = compute()\n", "never read\n"});
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  EXPECT_EQ(diffs().back(), "x = 2\nresult = compute()\n");
  EXPECT_EQ(llm->open_streams(), 0);
}

TEST_F(EditStepTest, MissingFileFailsBeforeAnyEdit) {
  const std::string path = dir / "unsaved.py";
  // The IDE can supply the text although nothing was written to disk, so the failure has to come
  // from the check that the file exists.
  sdk.ide_->script("readFile", {{"contents", "x = 1\n"}});
  auto step = edit_step(path, Range::from_shorthand(0, 0, 0, 5), "r");
  try {
    run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
    FAIL();
  } catch (const TavrelCustomException& e) {
    const std::string want = "The file " + path + " does not exist. Please save it first.";
    EXPECT_EQ(e.message, want);
    EXPECT_EQ(e.title, want);
  }
  // The check runs before the lock is taken, so there is nothing to release.
  EXPECT_TRUE(locks().empty());
}

TEST_F(EditStepTest, LargeRangeOnGpt35MovesToTheLargerModel) {
  llm->model = "gpt-3.5-turbo";
  std::string big;
  // The loop yields about 13,000 characters, enough to push the step off the configured model.
  for (int i = 0; i < 400; ++i) big += "value_" + std::to_string(i) + " = compute(alpha, beta)\n";
  dir.put("a.py", big);
  auto step = edit_step(dir / "a.py", Range::from_shorthand(0, 0, 399, 5), "r");
  // The exception is the one EditSdk::start_model throws on purpose; by then the larger model has
  // been chosen and logged.
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await step->run(sdk); }), std::runtime_error);
  ASSERT_EQ(sdk.started.size(), 1u);
  EXPECT_EQ(sdk.started[0]->name(), "gpt-3.5-turbo-0613");
  EXPECT_TRUE(step->description->ends_with("\n\n" + LARGE_RANGE_NOTICE));
  // A model that cannot be started must not leave the file locked either.
  EXPECT_EQ(locks(), (std::vector<bool>{true, false}));
}

TEST_F(EditStepTest, DescribeSummarisesTheChangeAndNamesTheStep) {
  auto step = edit_step("/w/a.py", Range(), "make it two");
  step->_previous_contents = "x = 1";
  step->_new_contents = "x = 2";
  // Completions are used up in the order they are scripted: the summary is requested first, the
  // title second.
  llm->script_completion("- Changed x");
  llm->script_completion("\"Make x two\"");
  std::string description;
  run([&]() -> asio::awaitable<void> { description = co_await step->describe(sdk.models_); });
  EXPECT_EQ(description, "- Changed x");
  // The quotation marks the model put around the title are stripped.
  EXPECT_EQ(step->name, "Make x two");
  ASSERT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(*llm->requests()[0].prompt, edit_summary_prompt("x = 1", "x = 2", "make it two"));
  EXPECT_NE(llm->requests()[0].prompt->find("- x = 1\n"), std::string::npos);
  EXPECT_EQ(*llm->requests()[1].prompt, edit_title_prompt("make it two"));

  auto same = edit_step("/w/a.py", Range(), "nothing");
  // The two texts differ just in the white space around them, which counts as no change. The
  // summary request is then skipped, so one scripted completion is enough.
  same->_previous_contents = "  x = 1\n";
  same->_new_contents = "x = 1";
  llm->script_completion("Nothing");
  run([&]() -> asio::awaitable<void> { description = co_await same->describe(sdk.models_); });
  EXPECT_EQ(description, "No edits were made");
  EXPECT_EQ(llm->requests().size(), 3u);  // only the title
}

TEST_F(EditStepTest, JsonFormLeavesPrivateStateOut) {
  auto step = edit_step("/w/a.py", Range::from_shorthand(0, 0, 1, 0), "r");
  step->_new_contents = "secret";
  const std::string json = step->to_json_text();
  EXPECT_EQ(json.find("_new_contents"), std::string::npos);
  EXPECT_NE(json.find("\"name\": \"Editing Code\""), std::string::npos);
  // A step that has not run yet still writes its description, as an empty string rather than null
  // or a missing key.
  EXPECT_NE(json.find("\"description\": \"\""), std::string::npos);
  EXPECT_NE(json.find("\"user_input\": \"r\""), std::string::npos);
}

// ---------------------------------------------------------------- highlighted code

TEST_F(EditStepTest, EditHighlightedCodeUsesTheRangesMarkedForEditing) {
  sdk.run_sub_steps = false;
  sdk.code_context.emplace_back("/w/a.py", Range::from_shorthand(1, 0, 2, 0), "x\n");
  auto step = std::make_shared<EditHighlightedCodeStep>();
  step->user_input = "fix";
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  ASSERT_EQ(sdk.steps_run.size(), 1u);
  auto edit = std::dynamic_pointer_cast<DefaultModelEditCodeStep>(sdk.steps_run[0]);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->user_input, "fix");
  // The path and range are passed on, while the contents held in the code context are dropped; the
  // edit step reads the file itself.
  EXPECT_EQ(edit->range_in_files, (std::vector<RangeInFile>{RangeInFile("/w/a.py", Range::from_shorthand(1, 0, 2, 0))}));
}

TEST_F(EditStepTest, EditHighlightedCodeWithoutCodeContext) {
  // The code context is empty here, so the step falls back on asking the IDE what is highlighted.
  sdk.run_sub_steps = false;
  const std::string diffs_file = std::string(std::getenv("HOME")) + "/.tavrel/diffs/a.py";
  auto highlighted = [](std::string path, Range r) {
    return boost::json::object{{"highlightedCode", boost::json::array{RangeInFile(path, r).to_json()}}};
  };
  struct Case {
    const char* what;
    boost::json::object reply;
    std::optional<std::string> title;  // none: edits at the cursor
  };
  // A range whose start equals its end is a cursor and becomes the place to edit. A real selection
  // is refused because it is absent from the code context, and a file in the diffs folder is
  // refused even for a bare cursor.
  const Case cases[] = {
      {"a bare cursor edits there", highlighted("/w/a.py", Range::from_shorthand(2, 4, 2, 4)), std::nullopt},
      {"a selection only the IDE knows", highlighted("/w/a.py", Range::from_shorthand(2, 0, 3, 0)),
       "No Code Selected"},
      {"a file of proposed changes", highlighted(diffs_file, Range::from_shorthand(0, 0, 0, 0)),
       "Accept/Reject First"},
  };
  for (const Case& c : cases) {
    // The SDK is shared by the cases, so steps logged by an earlier one would spoil the size
    // check.
    sdk.steps_run.clear();
    sdk.ide_->script("highlightedCode", c.reply);
    auto step = std::make_shared<EditHighlightedCodeStep>();
    step->user_input = "fix";
    try {
      run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
      // Reached when nothing was thrown, which is right just for a case without a title.
      EXPECT_FALSE(c.title) << c.what;
      ASSERT_EQ(sdk.steps_run.size(), 1u) << c.what;
      auto edit = std::dynamic_pointer_cast<DefaultModelEditCodeStep>(sdk.steps_run[0]);
      EXPECT_EQ(edit->range_in_files[0].range, Range::from_shorthand(2, 4, 2, 4)) << c.what;
    } catch (const TavrelCustomException& e) {
      // If a case that should succeed throws, the title is compared with "(none)" and the test
      // fails with a readable message.
      EXPECT_EQ(e.title, c.title.value_or("(none)")) << c.what;
      EXPECT_TRUE(sdk.steps_run.empty()) << c.what;
    }
  }

  // A range marked for editing in a file of proposed changes: no edit, and the
  // description says why.
  sdk.code_context.emplace_back(diffs_file, Range::from_shorthand(0, 0, 1, 0), "x\n");
  auto step = std::make_shared<EditHighlightedCodeStep>();
  step->user_input = "fix";
  // Unlike the cursor case above, this one does not throw: the step ends normally and leaves its
  // reason in the description.
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  EXPECT_TRUE(sdk.steps_run.empty());
  EXPECT_EQ(step->description, "Please accept or reject the change before making another edit in this file.");
}

TEST_F(EditStepTest, FasterEditAppliesReplacementsInReplyOrder) {
  dir.put("a.py", "import os\n\ndef f():\n    x = 1\n    return x\n");
  const std::string path = dir / "a.py";
  // The highlighted range starts at line 2: found lines move down by two.
  sdk.code_context.emplace_back(path, Range::from_shorthand(2, 0, 4, 12), "def f():\n    x = 1\n    return x");
  llm->script_completion("FILEPATH\n" + path + "\nREPLACE_ME\n    x = 1\nREPLACE_WITH\n    x = 2\nFILEPATH\n" + path +
                         "\nREPLACE_ME\ndef f():\nREPLACE_WITH\ndef g():");
  auto step = std::make_shared<FasterEditHighlightedCodeStep>();
  step->user_input = "two";
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  EXPECT_EQ(dir.read("a.py"), "import os\n\ndef g():\n    x = 2\n    return x\n");
  EXPECT_NE(llm->requests()[0].prompt->find("This is the user request: \"two\""), std::string::npos);
  // Two edits to one file lead to a single save and a single opening.
  EXPECT_EQ(sdk.ide_->sent_of("saveFile").size(), 1u);
  EXPECT_EQ(sdk.ide_->sent_of("setFileOpen").size(), 1u);
}

TEST_F(EditStepTest, StarCoderWithoutAModelSaysWhatToConfigure) {
  // A range is supplied so that the unset starcoder model is the reason for the failure, not
  // missing code.
  sdk.code_context.emplace_back("/w/a.py", Range::from_shorthand(0, 0, 1, 0), "x\n");
  auto step = std::make_shared<StarCoderEditHighlightedCodeStep>();
  step->user_input = "r";
  try {
    run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
    FAIL();
  } catch (const TavrelCustomException& e) {
    EXPECT_NE(e.message.find("starcoder"), std::string::npos);
  }
}

TEST_F(EditStepTest, StarCoderRewritesTheHighlightedCodeInItsFile) {
  dir.put("a.py", "a = 0\nx = 1\nb = 2\n");
  const std::string path = dir / "a.py";
  auto starcoder = std::make_shared<ScriptedLLM>();
  sdk.models_->starcoder = starcoder;
  sdk.code_context.emplace_back(path, Range::from_shorthand(1, 0, 1, 5), "x = 1");
  // Both the end token and the line break before it have to go. The file's own break after "x = 1"
  // is kept in the suffix, so a second one would leave a blank line.
  starcoder->script_completion("x = 2\n<|endoftext|>");
  auto step = std::make_shared<StarCoderEditHighlightedCodeStep>();
  step->user_input = "two";
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  // The file is cut around the highlighted text: what comes before and after it fills the prefix
  // and suffix, the old code follows, and the user's request stands as the commit message.
  EXPECT_EQ(*starcoder->requests()[0].prompt,
            "<file_prefix>a = 0\n<file_suffix>\nb = 2\n<commit_before>x = 1<commit_msg>two<commit_after>");
  // The model's own final line break goes; the file keeps its last one.
  EXPECT_EQ(dir.read("a.py"), "a = 0\nx = 2\nb = 2\n");
  EXPECT_EQ(sdk.ide_->sent_of("saveFile").size(), 1u);

  // The same text twice in the file: no guess at which one was meant.
  dir.put("b.py", "x = 1\nx = 1\n");
  sdk.code_context = {RangeInFileWithContents(dir / "b.py", Range::from_shorthand(0, 0, 0, 5), "x = 1")};
  try {
    run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
    FAIL();
  } catch (const TavrelCustomException& e) {
    EXPECT_EQ(e.title, "Ambiguous selection");
  }
  // The error is raised before an edit is applied, so the file stays as it was.
  EXPECT_EQ(dir.read("b.py"), "x = 1\nx = 1\n");
}

TEST_F(EditStepTest, SolveTracebackEditsEveryFrameFile) {
  sdk.run_sub_steps = false;
  dir.put("a.py", "a\n");
  dir.put("b.py", "b1\nb2\n");
  auto traceback = std::make_shared<Traceback>();
  // a.py appears in two frames on purpose: the step makes one range per frame and does not merge
  // repeats, which is why three ranges are expected below.
  for (const char* f : {"a.py", "b.py", "a.py"}) {
    auto frame = std::make_shared<TracebackFrame>();
    frame->filepath = dir / f;
    traceback->frames.push_back(frame);
  }
  traceback->full_traceback = "Traceback (most recent call last):\nValueError: x";
  auto step = std::make_shared<SolveTracebackStep>();
  step->traceback = traceback;
  run([&]() -> asio::awaitable<void> { co_await step->run(sdk); });
  ASSERT_EQ(sdk.steps_run.size(), 1u);
  auto edit = std::dynamic_pointer_cast<DefaultModelEditCodeStep>(sdk.steps_run[0]);
  ASSERT_EQ(edit->range_in_files.size(), 3u);
  EXPECT_EQ(edit->range_in_files[1].filepath, dir / "b.py");
  // A frame selects its whole file, not just the line where the error occurred.
  EXPECT_EQ(edit->range_in_files[1].range, Range::from_entire_file("b1\nb2\n"));
  EXPECT_EQ(edit->user_input, solve_traceback_request("Traceback (most recent call last):\nValueError: x"));
}

// Returns no step at the first question, which is how a policy says that it is done.
class NoStepPolicy : public Policy {
 public:
  StepPtr next(const TavrelConfig&, const History&) override { return nullptr; }
};

TEST_F(EditStepTest, RunPolicyUntilDoneWithNothingToRun) {
  auto step = std::make_shared<RunPolicyUntilDoneStep>();
  step->policy = std::make_shared<NoStepPolicy>();
  // Starts out non-null, so the null checked below must have come from the step.
  ObservationPtr observation = std::make_shared<TextObservation>("unset");
  run([&]() -> asio::awaitable<void> { observation = co_await step->run(sdk); });
  EXPECT_EQ(observation, nullptr);
  EXPECT_TRUE(sdk.steps_run.empty());
}

}  // namespace
}  // namespace tavrel
