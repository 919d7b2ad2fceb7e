// The file provider's walk-and-read of a generated workspace (the folder in
// TAVREL_CONTEXT_BENCH_WORKSPACE, made by bench_context_files_reference.py).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "plugins/context_providers/file_context_provider.h"

namespace {

// The variable is read once before the loop; when it is unset the run is marked as an error and
// ends before a provider is built. One provider serves every iteration, and the counter keeps the
// last walk's item count.
void BM_provide_context_items(benchmark::State& state) {
  const char* workspace = std::getenv("TAVREL_CONTEXT_BENCH_WORKSPACE");
  if (workspace == nullptr) {
    state.SkipWithError("TAVREL_CONTEXT_BENCH_WORKSPACE is not set");
    return;
  }
  tavrel::FileContextProvider provider;
  std::size_t items = 0;
  for (auto _ : state) {
    auto result = provider.collect_items(workspace);
    items = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["items"] = static_cast<double>(items);
}
// Wall time counts the waits for the disk, which processor time would leave out.
BENCHMARK(BM_provide_context_items)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
