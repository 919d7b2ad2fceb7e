// Loading the configuration of a new session: the default template run by
// the embedded interpreter (already started), and the interpreter's one-time
// start (run alone in a fresh process: bench/bench_config.sh does that).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config_loader.h"
#include "libs/python/interpreter.h"
#include "libs/util/telemetry/telemetry.h"
#include "plugins/engine_assembly.h"
#include "plugins/kind_catalogue.h"

namespace fs = std::filesystem;
using namespace tavrel;

namespace {

// A home folder of our own whose config.py is the shipped template.
fs::path prepare_home() {
  fs::path home = fs::temp_directory_path() / ("tavrel-bench-config-" + std::to_string(::getpid()));
  fs::create_directories(home / ".tavrel");
  setenv("HOME", home.c_str(), 1);
  return home;
}

void BM_InterpreterStart(benchmark::State& state) {
  for (auto _ : state) {
    if (python::interpreter_started()) {
      state.SkipWithError("the interpreter was already started in this process");
      break;
    }
    KindRegistry kinds = make_kind_registry();
    auto start = std::chrono::steady_clock::now();
    python::start_interpreter(std::move(kinds));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_InterpreterStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadDefaultTemplate(benchmark::State& state) {
  fs::path home = prepare_home();
  python::start_interpreter(make_kind_registry());
  PostHogLogger telemetry(AnalyticsSettings{}, false);
  const EngineServices services = make_engine_services(telemetry, nullptr);
  History history;
  load_config(history, services);  // writes config.py from the template
  if (!history.timeline.empty()) {
    state.SkipWithError("the default template failed to load");
    return;
  }
  for (auto _ : state) {
    History session_history;
    benchmark::DoNotOptimize(load_config(session_history, services));
  }
  fs::remove_all(home);
}
BENCHMARK(BM_LoadDefaultTemplate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
