// The highlighted-code steps run through a started autopilot: the faster
// editor's edits on the files of the test IDE, and the refusal to edit a
// proposed change that waits for the user's answer.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/session_context.h"
#include "libs/constants/constants.h"
#include "libs/util/paths.h"
#include "plugins/steps/highlighted_code_steps.h"
#include "support/read_file.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An ofstream does not create folders, so they are made first. It truncates an existing file,
// which resets it between cases, and the temporary closes at the end of the statement, so the text
// is on disk when the step reads it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Highlighted ranges, all marked for editing.
class HighlightedContext : public EmptySessionContext {
 public:
  std::vector<RangeInFileWithContents> ranges;
  std::vector<RangeInFileWithContents> get_code_context(bool) const override { return ranges; }
};

class HighlightedCodeRunTest : public EngineTest {};

TEST_F(HighlightedCodeRunTest, FasterEditorAppliesEditsThatChangeTheLineCountWhereTheModelMeantThem) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> replacements;  // in the model's order
    std::string expected;
  };
  const std::string original = "one\ntwo\nthree\nfour\n";
  const std::vector<Case> cases = {
      {"a line becomes two", {{"one", "one\none and a half"}, {"three", "THREE"}},
       "one\none and a half\ntwo\nTHREE\nfour\n"},
      {"two lines become one", {{"one\ntwo", "one two"}, {"four", "FOUR"}}, "one two\nthree\nFOUR\n"},
      {"a line goes", {{"two", ""}, {"four", "FOUR"}}, "one\n\nthree\nFOUR\n"},
      {"the model names the lower edit first", {{"three", "THREE"}, {"one", "one\none and a half"}},
       "one\none and a half\ntwo\nTHREE\nfour\n"},
  };
  const fs::path file = workspace.path() / "code.py";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file, original);
    // No range is marked for editing here; the IDE's list of visible files is what leads the step
    // to code.py.
    ide->script("visibleFiles", {{"visibleFiles", boost::json::array{boost::json::value(file.string())}}});
    std::string reply;
    for (const auto& [from, to] : c.replacements)
      reply += "FILEPATH\n" + file.string() + "\nREPLACE_ME\n" + from + "\nREPLACE_WITH\n" + to + "\n";
    reply.pop_back();  // a reply's last line has no line break
    llm->script_completion(reply);
    auto step = FasterEditHighlightedCodeStep::build({{"user_input", Value("edit it")}});
    run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); });
    EXPECT_EQ(read_file(file), c.expected);
  }
}

TEST_F(HighlightedCodeRunTest, EditInTheDiffsFolderTellsTheUserToAnswerTheProposedChangeFirst) {
  // Has to exist before the path below is built, so that the diffs folder lies in the temporary
  // home.
  TempHome home;
  const fs::path proposed = fs::path(getHomeFolderPath()) / TAVREL_GLOBAL_FOLDER / "diffs" / "code.py";
  write_file(proposed, "x = 1\n");
  auto context = std::make_shared<HighlightedContext>();
  context->ranges = {RangeInFileWithContents(proposed.string(), Range{{0, 0}, {0, 5}}, "x = 1")};
  // Swapped in before the step starts, because the step asks the context manager for its ranges
  // while it runs.
  autopilot->context_manager = context;

  const std::string guidance = "Please accept or reject the change before making another edit in this file.";
  auto step = EditHighlightedCodeStep::build({{"user_input", Value("make it 2")}});
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(step);
    // What the autopilot writes in the background once the step has run.
    EXPECT_EQ(co_await step->describe(nullptr), guidance);
  });
  // The description reaches the history and the UI after run_from_step has returned, so the checks
  // below must wait until the node is inactive and the latest push carries the text.
  run_until([&] { return !node(0)->active && pushes.back().find(guidance) != std::string::npos; });

  ASSERT_EQ(autopilot->history->timeline.size(), 1u) << "no edit is made";
  EXPECT_FALSE(node(0)->step->hide) << "a hidden step tells the user nothing";
  EXPECT_EQ(node(0)->step->description, guidance);
  EXPECT_EQ(read_file(proposed), "x = 1\n");
  // The refusal comes before a prompt is sent, so the model costs nothing here.
  EXPECT_TRUE(llm->requests().empty());
}

}  // namespace
