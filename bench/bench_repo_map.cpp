// The repository map on a real workspace (TAVREL_BENCH_WORKSPACE, this
// repository by default): cold indexing into a fresh index file, beside the
// floor of bare tree-sitter work on the same files in the same run (reading
// each file, parsing it and running its tags query, no records); a re-index
// after one file changed; and a map for a focus file within 1,024 tokens.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/repo_map/index_refresh.h"
#include "libs/repo_map/repo_map.h"
#include "libs/repo_map/repo_rank.h"
#include "libs/repo_map/workspace_files.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::repo_map;

std::string bench_workspace() {
  const char* w = std::getenv("TAVREL_BENCH_WORKSPACE");
  return workspace_key(w && *w ? w : TAVREL_SOURCE_DIR);
}

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-bench-map-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

void cold_index(benchmark::State& state) {
  const std::string root = bench_workspace();
  RefreshStats stats;
  TempFolder folder;
  const std::string file = (folder.path / "map.sqlite3").string();
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
    state.ResumeTiming();
    RepoIndex index(file);
    TagsParser parser;
    stats = refresh_index(index, root, parser);
  }
  state.counters["files"] = static_cast<double>(stats.files);
  state.counters["parsed"] = static_cast<double>(stats.parsed);
}
BENCHMARK(cold_index)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The floor: the same listing's files with a grammar, read, parsed and
// queried, nothing kept.
void bare_parse_and_query(benchmark::State& state) {
  const std::string root = bench_workspace();
  const WorkspaceListing listing = list_workspace_files(root);
  std::size_t files = 0, lines = 0, captures = 0;
  for (auto _ : state) {
    TagsParser parser;
    files = lines = captures = 0;
    for (const WorkspaceFile& f : listing.files) {
      const std::string_view language = language_for_path(f.path);
      if (language.empty()) continue;
      auto content = read_workspace_file(root, f.path, kMaxParsedFileBytes);
      if (!content) continue;
      captures += parser.bare_parse(language, content->text);
      ++files;
      for (char c : content->text) lines += c == '\n';
    }
    benchmark::DoNotOptimize(captures);
  }
  state.counters["code_files"] = static_cast<double>(files);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(bare_parse_and_query)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One file of a generated workspace of 2,000 files changes; the refresh
// walks them all and parses that one (the real workspace is not written).
void reindex_one_changed(benchmark::State& state) {
  TempFolder folder;
  RepoIndex index((folder.path / "map.sqlite3").string());
  TagsParser parser;
  TempFolder workspace;
  for (int i = 0; i < 2000; ++i)
    std::ofstream(workspace.path / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return g()\n";
  refresh_index(index, workspace.path.string(), parser);
  int round = 0;
  RefreshStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(workspace.path / "m7.py") << "def f7():\n    return g(" << ++round << ")\n";
    state.ResumeTiming();
    stats = refresh_index(index, workspace.path.string(), parser);
  }
  state.counters["parsed"] = static_cast<double>(stats.parsed);
}
BENCHMARK(reindex_one_changed)->Unit(benchmark::kMillisecond)->UseRealTime();

void map_for_focus_file(benchmark::State& state) {
  const std::string root = bench_workspace();
  TempFolder folder;
  RepoIndex index((folder.path / "map.sqlite3").string());
  TagsParser parser;
  refresh_index(index, root, parser);
  const auto files = index.load(workspace_key(root));
  const RankInput input{{"src/libs/repo_map/repo_map.cpp"}, {"ContextIndex"}};
  std::int64_t tokens = 0;
  double rank_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Ranking ranking = rank_repository(files, input);
    rank_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = fit_repo_map(files, ranking, MapOptions{}).tokens;
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["rank_ms"] = 1000 * rank_seconds / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(map_for_focus_file)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
