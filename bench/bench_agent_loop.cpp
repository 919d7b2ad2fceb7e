// The agent loop's own cost per tool call: a model that answers at once
// (each reply one read_file call of a one-line file, streamed in fragments,
// then a text answer) and an IDE that is never asked, so what is measured is
// the loop: the request's messages, the assembly of the call, its child
// step, the argument check, the result turn. BM_ReadFileAlone calls the tool
// function itself as often, the floor the loop adds to. Goal: under 2 ms per
// tool call above the floor.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "core/config.h"
#include "libs/util/workspace/read_tools.h"
#include "plugins/steps/agent_step.h"
#include "support/fake_ide.h"
#include "support/scripted_llm.h"
#include "support/stub_sdk.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace tavrel;

namespace {

constexpr int kCallsPerRun = 20;

// Runs sub-steps in place; the rest of a session is not needed.
class LoopSdk : public testing::StubSdk {
 public:
  LoopSdk(std::shared_ptr<testing::FakeIde> ide, std::shared_ptr<Models> models)
      : ide_(std::move(ide)), models_(std::move(models)) {}
  asio::awaitable<ObservationPtr> run_step(StepPtr step) override { co_return co_await step->run(*this); }
  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { return ide_; }
  std::shared_ptr<Models> models() const override { return models_; }
  std::shared_ptr<TavrelConfig> config() const override { return nullptr; }
  asio::awaitable<ChatMessages> get_chat_context() override { co_return ChatMessages{}; }
  asio::awaitable<void> update_ui() override { co_return; }
  bool current_step_was_deleted() const override { return false; }
  bool step_was_deleted(const Step&) const override { return false; }

 private:
  std::shared_ptr<testing::FakeIde> ide_;
  std::shared_ptr<Models> models_;
};

fs::path make_workspace() {
  fs::path dir = fs::temp_directory_path() / ("tavrel-bench-agent-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.py") << "print('hi')\n";
  return dir;
}

void script_run(ScriptedLLM& llm) {
  const std::string args = json::serialize(json::object{{"path", "a.py"}});
  for (int i = 0; i < kCallsPerRun; ++i) {
    llm.script_chat({{{"role", "assistant"}, {"content", nullptr}},
                     {{"tool_calls", json::array{json::object{{"index", 0},
                                                              {"id", "call_" + std::to_string(i)},
                                                              {"type", "function"},
                                                              {"function", {{"name", "read_file"},
                                                                            {"arguments", args.substr(0, 5)}}}}}}},
                     {{"tool_calls", json::array{json::object{{"index", 0},
                                                              {"function", {{"arguments", args.substr(5)}}}}}}},
                     {{"finish_reason", "tool_calls"}}});
  }
  llm.script_chat({{{"content", "Done."}}});
}

void BM_AgentLoopPerToolCall(benchmark::State& state) {
  const fs::path dir = make_workspace();
  auto ide = std::make_shared<testing::FakeIde>();
  ide->workspace_directory = dir.string();
  auto llm = std::make_shared<ScriptedLLM>();
  auto models = std::make_shared<Models>();
  models->default_ = llm;
  LoopSdk sdk(ide, models);
  for (auto _ : state) {
    state.PauseTiming();
    script_run(*llm);
    auto agent = AgentStep::build({{"user_input", "read a.py"}});
    agent->tool_protocol = "tools";
    agent->max_tool_calls = kCallsPerRun;
    state.ResumeTiming();
    asio::io_context ioc;
    std::exception_ptr failure;
    asio::co_spawn(ioc, agent->run(sdk), [&](std::exception_ptr e, ObservationPtr) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
  fs::remove_all(dir);
}
BENCHMARK(BM_AgentLoopPerToolCall)->Unit(benchmark::kMicrosecond);

void BM_ReadFileAlone(benchmark::State& state) {
  const fs::path dir = make_workspace();
  workspace::Workspace ws(dir.string());
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerRun; ++i) benchmark::DoNotOptimize(workspace::read_file(ws, {"a.py", {}, {}}));
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadFileAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
