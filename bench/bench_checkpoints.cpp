// Checkpoints of a real workspace: a copy of this repository's sources (the
// build folders and .git left out) snapshotted for the first time (every
// file hashed and written), again with nothing changed, again after one file
// changed, and a restore of one changed file. Every call is blocking disk
// work that will run off the event loop, so the figures say how long an agent
// waits before its first edit of a tool call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/util/checkpoints/checkpoint_store.h"

namespace {

namespace fs = std::filesystem;
using tavrel::checkpoints::CheckpointStore;

struct Copy {
  fs::path root, store;
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  Copy() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-bench-cp-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root = fs::path(pattern) / "ws";
    store = fs::path(pattern) / "store";
    const fs::path source = TAVREL_SOURCE_DIR;
    fs::create_directories(root);
    for (const auto& e : fs::directory_iterator(source)) {
      const std::string name = e.path().filename().string();
      if (name == ".git" || name.rfind("build", 0) == 0) continue;
      fs::copy(e.path(), root / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        ++files;
        bytes += e.file_size();
      }
  }
  ~Copy() { fs::remove_all(root.parent_path()); }
  void touch(const std::string& text) { std::ofstream(root / "README.md", std::ios::app) << text; }
};

Copy& copy() {
  static Copy c;
  return c;
}

void BM_first_snapshot(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy().store);
    state.ResumeTiming();
    CheckpointStore store(copy().root.string(), copy().store);
    benchmark::DoNotOptimize(store.snapshot("first " + std::to_string(n++)));
  }
  state.counters["files"] = static_cast<double>(copy().files);
  state.counters["MB"] = static_cast<double>(copy().bytes) / 1e6;
}
BENCHMARK(BM_first_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_snapshot_unchanged(benchmark::State& state) {
  CheckpointStore store(copy().root.string(), copy().store);
  store.snapshot("warm");
  for (auto _ : state) benchmark::DoNotOptimize(store.snapshot("again"));
}
BENCHMARK(BM_snapshot_unchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_snapshot_one_changed(benchmark::State& state) {
  CheckpointStore store(copy().root.string(), copy().store);
  store.snapshot("warm");
  for (auto _ : state) {
    state.PauseTiming();
    copy().touch("x");
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.snapshot("one changed"));
  }
}
BENCHMARK(BM_snapshot_one_changed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_restore_one_changed(benchmark::State& state) {
  CheckpointStore store(copy().root.string(), copy().store);
  const std::string id = store.snapshot("base").id;
  for (auto _ : state) {
    state.PauseTiming();
    copy().touch("y");
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.restore(id));  // a snapshot of now, then the one file written back
  }
}
BENCHMARK(BM_restore_one_changed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
