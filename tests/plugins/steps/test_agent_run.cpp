// The agent run through a started autopilot with the test IDE and a scripted
// model: tool calls in OpenAI's form and in the text protocol, edits through
// the IDE, the tests closing the loop, stops, and undo from checkpoints.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "plugins/steps/agent_step.h"
#include "support/engine_fixture.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A reply calling tools, each call's arguments streamed in two fragments.
std::vector<ChatDelta> calls(const std::vector<std::pair<std::string, json::object>>& tools) {
  // The opening delta carries the role with null content, so a reader of the stream has to accept
  // content that is not a string.
  std::vector<ChatDelta> deltas{{{"role", "assistant"}, {"content", nullptr}}};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string args = json::serialize(tools[i].second);
    // Neither half is valid JSON by itself, so the arguments can be parsed only after joining. The
    // second fragment has no id or name and belongs to its call by index alone.
    const std::size_t half = args.size() / 2;
    deltas.push_back({{"tool_calls", json::array{json::object{
                                         {"index", i},
                                         {"id", "call_" + std::to_string(i) + tools[i].first},
                                         {"type", "function"},
                                         {"function", {{"name", tools[i].first}, {"arguments", args.substr(0, half)}}}}}}});
    deltas.push_back({{"tool_calls", json::array{json::object{
                                         {"index", i}, {"function", {{"arguments", args.substr(half)}}}}}}});
  }
  deltas.push_back({{"finish_reason", "tool_calls"}});
  return deltas;
}
// A reply without tool calls, which the agent takes as its final answer unless a test command then
// fails.
std::vector<ChatDelta> answer(const char* text) { return {{{"content", text}}, {{"finish_reason", "stop"}}}; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class AgentRunTest : public EngineTest {
 protected:
  std::shared_ptr<AgentStep> agent(const std::string& task, const std::string& protocol = "tools") {
    // The protocol is set after building, so a test can force "tools" although the scripted model
    // is no OpenAI model, or pass "auto" to let the step choose.
    auto step = AgentStep::build({{"user_input", task}});
    step->tool_protocol = protocol;
    return step;
  }
  void run_agent(const std::shared_ptr<AgentStep>& step) {
    run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); });
  }
  std::vector<std::shared_ptr<AgentToolStep>> tool_entries() const {
    std::vector<std::shared_ptr<AgentToolStep>> out;
    // The timeline also holds steps that are not tool calls; the cast drops them and keeps the
    // rest in the order they ran.
    for (const auto& n : autopilot->history->timeline)
      if (auto t = std::dynamic_pointer_cast<AgentToolStep>(n->step)) out.push_back(t);
    return out;
  }
  // The tool results the n-th request carried, by call id.
  std::map<std::string, std::string> results_in_request(std::size_t n) const {
    // Ids are made of position and tool name, such as "call_0read_file", so when two replies call
    // the same tool at the same position the later result replaces the earlier one. A request that
    // was never made throws from at().
    std::map<std::string, std::string> out;
    for (const ChatMessage& m : *llm->requests().at(n).messages)
      if (m._tool_call_id) out[*m._tool_call_id] = m.content.value_or("");
    return out;
  }
};

TEST_F(AgentRunTest, ReadsSearchesEditsTwoFilesAndRunsTheTestsUntilTheyPass) {
  write(workspace.path() / "calc.py", "def add(a, b):\n    return a - b\n");
  write(workspace.path() / "test_calc.py", "from calc import add\n\ndef test_add():\n    assert add(1, 2) == 4\n");
  // Scripted replies are used up in order, one per request: request 0 gets these reads, 1 the
  // edits, 2 the first answer, 3 the extra file and 4 the last answer.
  llm->script_chat(calls({{"read_file", {{"path", "calc.py"}}}, {"search", {{"query", "add("}}}}));
  llm->script_chat(calls({{"edit_file", {{"path", "calc.py"}, {"old_text", "return a - b"}, {"new_text", "return a + b"}}},
                          {"edit_file",
                           {{"path", "test_calc.py"}, {"old_text", "== 4"}, {"new_text", "== 3"}}}}));
  llm->script_chat(answer("Fixed add."));
  // The tests fail once; the model fixes more and they pass.
  llm->script_chat(calls({{"write_file", {{"path", "notes.txt"}, {"content", "add fixed\n"}}}}));
  llm->script_chat(answer("Fixed add and noted it."));
  // The IDE's replies are also taken in order, so the first test run fails and the second passes.
  ide->script("runCommand", {{"output", "1 failed"}, {"exitStatus", 1}});
  ide->script("runCommand", {{"output", "1 passed"}, {"exitStatus", 0}});
  auto step = agent("Fix add");
  // With a test command set, an answer does not end the run until the command exits with 0; a
  // failure sends the model back to work.
  step->test_command = "pytest -q";
  run_agent(step);

  EXPECT_EQ(slurp(workspace.path() / "calc.py"), "def add(a, b):\n    return a + b\n");
  EXPECT_EQ(slurp(workspace.path() / "test_calc.py"),
            "from calc import add\n\ndef test_add():\n    assert add(1, 2) == 3\n");
  EXPECT_EQ(slurp(workspace.path() / "notes.txt"), "add fixed\n");
  EXPECT_EQ(step->description, "Fixed add and noted it.");
  std::vector<std::string> tools;
  for (const auto& t : tool_entries()) tools.push_back(t->tool);
  // The model asked for neither run_command entry: each follows one of its two answers and is the
  // test command.
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "search", "edit_file", "edit_file", "run_command",
                                             "write_file", "run_command"}));
  // The results went back under their calls' ids, in OpenAI's shapes.
  auto first = results_in_request(1);
  // Request 1 is the first to carry results. File text comes back with a line number and a tab
  // before each line.
  EXPECT_NE(first["call_0read_file"].find("1\tdef add(a, b):"), std::string::npos);
  EXPECT_NE(first["call_1search"].find("test_calc.py:4: assert add(1, 2) == 4"), std::string::npos) << first["call_1search"];
  EXPECT_EQ(llm->requests()[1].args.at("tools").as_array().size(), 6u);
  // The failing tests were fed back as the user's turn.
  const ChatMessage& feedback = llm->requests().at(3).messages->back();
  // Request 3 follows the failed test run, so its last message is the feedback and not a tool
  // result.
  EXPECT_EQ(feedback.role, "user");
  EXPECT_NE(feedback.content->find("1 failed"), std::string::npos);
  EXPECT_NE(feedback.content->find("Exit status: 1"), std::string::npos);
  // Each tool call is a child entry with its short arguments and result.
  auto entries = tool_entries();
  EXPECT_EQ(entries[0]->name, "read_file");
  // rfind with position 0 looks only at the start, so this asks whether the description begins
  // with the path.
  EXPECT_EQ(entries[0]->description->rfind("`calc.py`", 0), 0u);
  EXPECT_EQ(llm->open_streams(), 0);
}

TEST_F(AgentRunTest, ToolFailuresAndRefusalsAreResultsTheModelSees) {
  write(workspace.path() / "a.py", "def f():\n    if x:\n        go()\n    stop()\n\nstop()\n");
  llm->script_chat(calls({
      // old_text drifted in indentation: found, and the new text shifted to the file's.
      {"edit_file", {{"path", "a.py"}, {"old_text", "if x:\n    go()"}, {"new_text", "if y:\n    go()"}}},
      // Twice in the file: refused with both candidates.
      {"edit_file", {{"path", "a.py"}, {"old_text", "stop()"}, {"new_text", "halt()"}}},
      {"read_file", {{"path", "../outside.txt"}}},
      {"run_command", {{"command", "rm -rf build"}}},
      {"no_such_tool", json::object{}},
  }));
  llm->script_chat(answer("Done what I could."));
  // There is no exit status here; this output alone is how the IDE reports a refusal, and the
  // model gets it reworded.
  ide->script("runCommand", {{"output", "The user did not allow this command to run."}});
  run_agent(agent("Tidy a.py"));

  // Only the first edit reaches the file. Its go() line was sent with four spaces and lands with
  // eight, and both stop() lines stay as they were.
  EXPECT_EQ(slurp(workspace.path() / "a.py"), "def f():\n    if y:\n        go()\n    stop()\n\nstop()\n");
  auto results = results_in_request(1);
  EXPECT_NE(results["call_0edit_file"].find("indentation ignored"), std::string::npos) << results["call_0edit_file"];
  const std::string& ambiguous = results["call_1edit_file"];
  EXPECT_EQ(ambiguous.rfind("Error: the edit was not made.", 0), 0u) << ambiguous;
  EXPECT_NE(ambiguous.find("4"), std::string::npos) << ambiguous;
  EXPECT_NE(ambiguous.find("6"), std::string::npos) << ambiguous;
  // A path leading out of the workspace comes back as an error result, and the run goes on to the
  // next call.
  EXPECT_EQ(results["call_2read_file"].rfind("Error:", 0), 0u);
  EXPECT_EQ(results["call_3run_command"], "The user refused to run this command; it did not run.");
  EXPECT_NE(results["call_4no_such_tool"].find("there is no tool named"), std::string::npos);
}

TEST_F(AgentRunTest, TheTextProtocolServesAModelWithoutToolsAndCorrectsWhatCannotBeRead) {
  write(workspace.path() / "a.txt", "hello\n");
  // The break falls inside the word "path", so the call can be read only once the content of both
  // deltas is joined.
  llm->script_chat({{{"content", "Let me look.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"pa"}},
                    {{"content", "th\": \"a.txt\"}}\n</tool_call>"}}});
  // The tags are complete but the body is not JSON; instead of failing the run, the agent tells
  // the model so in the next request.
  llm->script_chat({{{"content", "<tool_call>{not json at all</tool_call>"}}});
  llm->script_chat({{{"content", "It says hello."}}});
  auto step = agent("What does a.txt say?", "auto");  // the scripted model is no OpenAI model
  run_agent(step);

  EXPECT_EQ(step->description, "It says hello.");
  ASSERT_EQ(llm->requests().size(), 3u);
  // Under the text protocol the request has no tools argument, and results travel as tagged text
  // in an ordinary message.
  EXPECT_FALSE(llm->requests()[0].args.contains("tools"));
  const ChatMessage& results = llm->requests()[1].messages->back();
  EXPECT_NE(results.content->find("<tool_result name=\"read_file\">\n1\thello"), std::string::npos);
  const ChatMessage& correction = llm->requests()[2].messages->back();
  EXPECT_NE(correction.content->find("could not be read"), std::string::npos) << *correction.content;
  // Only the readable call became an entry; the malformed one left nothing in the timeline.
  ASSERT_EQ(tool_entries().size(), 1u);
}

TEST_F(AgentRunTest, DeletingTheEntryStopsTheRunningCommandAtOnce) {
  llm->script_chat(calls({{"run_command", {{"command", "sleep 600"}}}}));
  // The reply is held back for a minute, far beyond the five seconds allowed below, so the test
  // passes only if the wait is cut short.
  ide->delays["runCommand"] = std::chrono::milliseconds(60'000);
  ide->script("runCommand", {{"output", "never"}});
  auto step = agent("Wait");
  bool done = false;
  // Spawned and not awaited, because the run has to be still going when it is deleted. The handler
  // writes to done, which is why the test waits for it before returning.
  asio::co_spawn(ioc, autopilot->run_from_step(step), [&](std::exception_ptr) { done = true; });
  // Both conditions matter: the entry must exist and the command must have reached the IDE, or the
  // deletion would not meet a running command.
  run_until([&] { return !tool_entries().empty() && !ide->sent_of("runCommand").empty(); });
  const auto started = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(0); });
  run_until([&] { return done; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The tool entry can still be read from the timeline after the deletion, now marked as stopped.
  EXPECT_TRUE(tool_entries()[0]->_stopped);
  EXPECT_EQ(llm->requests().size(), 1u);  // the model is not asked again
}

TEST_F(AgentRunTest, UndoingTheRunPutsBackTheFilesOfItsCheckpoint) {
  write(workspace.path() / "a.py", "x = 1\n");
  // One call changes an existing file and the other creates one in a new folder, so the undo has
  // to restore the first and remove the second.
  llm->script_chat(calls({{"edit_file", {{"path", "a.py"}, {"old_text", "x = 1"}, {"new_text", "x = 2"}}},
                          {"write_file", {{"path", "new/b.py"}, {"content", "y = 1\n"}}}}));
  llm->script_chat(answer("Done."));
  auto step = agent("Change things");
  run_agent(step);
  // The changes are asserted first; otherwise the checks after the undo would also pass for a run
  // that had edited nothing.
  ASSERT_EQ(slurp(workspace.path() / "a.py"), "x = 2\n");
  ASSERT_TRUE(fs::exists(workspace.path() / "new/b.py"));

  run([&]() -> asio::awaitable<void> { co_await autopilot->reverse_to_index(0); });
  EXPECT_EQ(slurp(workspace.path() / "a.py"), "x = 1\n");
  EXPECT_FALSE(fs::exists(workspace.path() / "new/b.py"));
  auto entries = tool_entries();
  // The undo is noted on the entry of the call that made the change, so each of the two
  // descriptions names its own file.
  EXPECT_NE(entries[0]->description->find("Undone from its checkpoint: a.py"), std::string::npos)
      << *entries[0]->description;
  EXPECT_NE(entries[1]->description->find("new/b.py (removed)"), std::string::npos) << *entries[1]->description;
  // The user's own repository is never touched.
  EXPECT_FALSE(fs::exists(workspace.path() / ".git"));
}

TEST_F(AgentRunTest, TheBudgetEndsTheRun) {
  write(workspace.path() / "a.txt", "a\n");
  // Three calls in one reply against a budget of two: the limit applies inside a reply, so the
  // third call gets no entry.
  llm->script_chat(calls({{"read_file", {{"path", "a.txt"}}}, {"read_file", {{"path", "a.txt"}}},
                          {"read_file", {{"path", "a.txt"}}}}));
  auto step = agent("Read");
  step->max_tool_calls = 2;
  run_agent(step);
  EXPECT_EQ(tool_entries().size(), 2u);
  EXPECT_NE(step->description->find("budget of 2 tool calls"), std::string::npos);
  // Once the budget is spent the model is not asked for a closing answer; the step's description
  // gives the reason instead.
  EXPECT_EQ(llm->requests().size(), 1u);
}

}  // namespace

namespace {

TEST_F(AgentRunTest, ALongRunTrimsOlderResultsFirstAndKeepsItsTask) {
  std::string big;
  for (int w = 0; w < 700; ++w) big += "line" + std::to_string(w) + "\n";  // about 2,100 tokens read back
  write(workspace.path() / "big.txt", big);
  // The four calls share one id, since each is the first call of its reply, so the results are
  // told apart below by message order and not by id.
  for (int i = 0; i < 4; ++i) llm->script_chat(calls({{"read_file", {{"path", "big.txt"}}}}));
  llm->script_chat(answer("Read it four times."));
  // Four results of about 2,100 tokens make 8,400, more than the whole window, so the last request
  // cannot carry them all untrimmed.
  llm->max_context_length = 8192;
  auto step = agent("Read big.txt");
  run_agent(step);

  ASSERT_EQ(llm->requests().size(), 5u);
  const ChatMessages& last = *llm->requests().back().messages;
  std::int64_t tokens = 0;
  std::vector<bool> whole;
  for (const ChatMessage& m : last) {
    tokens += llm->count_tokens(m.content.value_or(""));
    // True stands for a result without the trim notice; the entries follow message order, oldest
    // first.
    if (m._tool_call_id) whole.push_back(m.content->find("was trimmed") == std::string::npos);
  }
  // The message contents together must stay below 8192 - 2048 = 6144 tokens.
  EXPECT_LT(tokens + 2048, 8192);
  // Trimmed ones come first (the oldest), the newest is whole.
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_FALSE(whole.front());
  EXPECT_TRUE(whole.back());
  // False sorts before true, so false, false, true, true passes, while a true ahead of a false
  // means an older result outlived a newer one.
  EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end())) << "a newer result was trimmed before an older one";
  // The task is the oldest user message, yet it must survive the trimming word for word.
  EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](const ChatMessage& m) {
    return m.role == "user" && m.content == "Read big.txt";
  }));
}

}  // namespace
