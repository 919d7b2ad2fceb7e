// The cost of one SDK call made from a script step (an `await` in Python,
// driven by the server's loop) beside the same call made from a C++ step.
// The operation itself does nothing (get_user_secret of an SDK that answers
// at once), so the difference is what the script's side adds per call: the
// operation object, the suspension of the C++ coroutine, the resumption of
// the Python one and the conversions. Goal: under 20 µs per call.
//
// BM_ModelCallFromPython awaits a model's completion instead: an operation
// the step's deletion cancels, so it also pays for the watch on the step's
// node that runs beside it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config_loader.h"
#include "core/config.h"
#include "libs/python/interpreter.h"
#include "core/sdk.h"
#include "libs/util/text/errors.h"
#include "plugins/kind_catalogue.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavrel;

namespace {

constexpr int kCallsPerRun = 1000;

// A model whose completion is its prompt, at once.
class InstantLLM : public RecordBase<InstantLLM, LLM> {
 public:
  TAVREL_KIND(InstantLLM)
  static void declare_fields(KindBuilder<InstantLLM>&) {}
  std::string name() const override { return "instant"; }
  std::int64_t context_length() const override { return 4096; }
  asio::awaitable<std::string> complete(std::string prompt, std::optional<ChatMessages>, RequestArgs) override {
    co_return prompt;
  }
};

}  // namespace
TAVREL_DEFINE_KIND(InstantLLM, "bench")
namespace {

// An SDK whose get_user_secret and default model answer at once; nothing
// else is used.
class InstantSdk : public AbstractTavrelSDK {
 public:
  std::shared_ptr<History> history() const override { return nullptr; }
  asio::awaitable<std::string> _ensure_absolute_path(std::string p) override { co_return p; }
  asio::awaitable<ObservationPtr> run_step(StepPtr) override { co_return nullptr; }
  asio::awaitable<ObservationPtr> apply_filesystem_edit(RecordPtr, std::optional<std::string>,
                                                        std::optional<std::string>) override {
    co_return nullptr;
  }
  asio::awaitable<std::string> wait_for_user_input() override { co_return ""; }
  asio::awaitable<ObservationPtr> wait_for_user_confirmation(std::string) override { co_return nullptr; }
  using AbstractTavrelSDK::run;
  asio::awaitable<std::string> run(std::vector<std::string>, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::string>, bool) override {
    co_return "";
  }
  asio::awaitable<ObservationPtr> edit_file(std::string, std::string, std::optional<std::string>,
                                            std::optional<std::string>, std::optional<Range>) override {
    co_return nullptr;
  }
  asio::awaitable<void> append_to_file(std::string, std::string) override { co_return; }
  asio::awaitable<ObservationPtr> add_file(std::string, std::optional<std::string>) override { co_return nullptr; }
  asio::awaitable<ObservationPtr> delete_file(std::string) override { co_return nullptr; }
  asio::awaitable<ObservationPtr> add_directory(std::string) override { co_return nullptr; }
  asio::awaitable<ObservationPtr> delete_directory(std::string) override { co_return nullptr; }
  asio::awaitable<std::string> get_user_secret(std::string name) override { co_return name; }
  std::shared_ptr<TavrelConfig> config() const override { return nullptr; }
  void set_loading_message(const std::string&) override {}
  asio::awaitable<ChatMessages> get_chat_context() override { co_return ChatMessages{}; }
  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { return nullptr; }
  std::shared_ptr<Models> models() const override { return models_; }
  Context& context() override { return context_; }
  asio::awaitable<void> start_model(std::shared_ptr<LLM>) override { co_return; }
  void write_log(const std::string&) override {}
  std::vector<RangeInFileWithContents> get_code_context(bool) const override { return {}; }
  asio::awaitable<void> update_ui() override { co_return; }
  asio::awaitable<void> clear_history() override { co_return; }
  bool current_step_was_deleted() const override { return false; }

 private:
  Context context_;
  std::shared_ptr<Models> models_ = [] {
    auto models = std::make_shared<Models>();
    models->default_ = std::make_shared<InstantLLM>();
    return models;
  }();
};

// The C++ step: the same loop of calls.
asio::awaitable<void> cpp_calls(AbstractTavrelSDK& sdk) {
  for (int i = 0; i < kCallsPerRun; ++i) {
    std::string secret = co_await sdk.get_user_secret("KEY");
    benchmark::DoNotOptimize(secret);
  }
}

void run_on_loop(asio::awaitable<void> work) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_SdkCallFromCpp(benchmark::State& state) {
  InstantSdk sdk;
  for (auto _ : state) run_on_loop(cpp_calls(sdk));
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerRun,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SdkCallFromCpp)->Unit(benchmark::kMicrosecond);

StepPtr script_step(std::size_t index) {
  fs::path file = fs::temp_directory_path() / ("tavrel-bench-script-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file) << R"PY(
from tavreldev import Step, TavrelConfig

class Calls(Step):
    count: int = 1000

    async def run(self, sdk):
        for _ in range(self.count):
            await sdk.get_user_secret("KEY")

class ModelCalls(Step):
    count: int = 1000

    async def run(self, sdk):
        model = sdk.models.default
        for _ in range(self.count):
            await model.complete("hi")

config = TavrelConfig(steps_on_startup=[Calls(), ModelCalls()])
)PY";
  static LoadedConfig loaded = read_config_file(file.string());
  fs::remove(file);
  if (loaded.failure) throw std::runtime_error(loaded.failure->trace);
  return loaded.config->steps_on_startup.at(index);
}

void run_script_step(benchmark::State& state, std::size_t index) {
  InstantSdk sdk;
  StepPtr step;
  try {
    step = script_step(index);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    run_on_loop([&]() -> asio::awaitable<void> { co_await step->run(sdk); }());
  }
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerRun,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SdkCallFromPython(benchmark::State& state) { run_script_step(state, 0); }
BENCHMARK(BM_SdkCallFromPython)->Unit(benchmark::kMicrosecond);

void BM_ModelCallFromPython(benchmark::State& state) { run_script_step(state, 1); }
BENCHMARK(BM_ModelCallFromPython)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::python::start_interpreter(tavrel::make_kind_registry());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
