// The embedded context index: filling it as a session start does (1,001
// workspace files of up to 2,000 characters, one transaction), fetching one
// picked item, and searching an index of 10,000 documents (p99 per query).
// The file lives in a temporary folder on the same disk as /tmp.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <system_error>
#include <string>
#include <vector>

#include "libs/util/logging.h"
#include "libs/util/search/context_index.h"
#include "process_usage.h"

namespace {

namespace fs = std::filesystem;
using tavrel::ContextIndex;

// Source files of this machine stand in for a workspace: Python's standard
// library and the C headers (both come with the build's packages), the first
// 2,000 characters of each file that reads as UTF-8, as the file provider
// gives them.
const std::vector<ContextIndex::Document>& corpus() {
  static const std::vector<ContextIndex::Document> docs = [] {
    std::vector<ContextIndex::Document> out;
    for (const char* root : {"/usr/lib/python3.11", "/usr/include"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
           it != end && out.size() < 11001; it.increment(ec)) {
        if (ec || !it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text(8000, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // The first 2,000 code points; files with NULs or stray bytes are skipped.
        std::size_t bytes = 0, chars = 0;
        bool ok = true;
        while (bytes < text.size() && chars < 2000) {
          const auto c = static_cast<unsigned char>(text[bytes]);
          const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
          if (n == 0 || c == 0) {
            ok = false;
            break;
          }
          if (bytes + n > text.size()) break;  // cut by the read
          bytes += n;
          ++chars;
        }
        if (!ok) continue;
        text.resize(bytes);
        const std::string path = it->path().string();
        std::string id = "file-";
        for (char ch : path)
          if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-') id += ch;
        out.push_back({std::move(id), it->path().filename().string(), path, std::move(text)});
      }
    }
    return out;
  }();
  return docs;
}

// This thread's CPU time: on a busy machine (builds beside the benchmark) the
// wall clock also counts the time other processes held the processor.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using tavrel::bench::minor_faults;

// The workspace searched; the other documents belong to nine others.
const std::string kWs = "/ws";
const ContextIndex::Scope kScope{kWs, {"file"}};

void add_others(ContextIndex& index, const std::vector<ContextIndex::Document>& docs) {
  constexpr std::size_t kWorkspaces = 9;
  std::vector<std::vector<ContextIndex::Document>> parts(kWorkspaces);
  for (std::size_t i = 0; i < docs.size(); ++i) parts[i % kWorkspaces].push_back(docs[i]);
  for (std::size_t w = 0; w < kWorkspaces; ++w) index.add_documents("/other" + std::to_string(w), parts[w]);
}

// The workspace: 1,001 files; the rest of the 10,000 are other workspaces'.
std::vector<ContextIndex::Document> workspace() {
  const auto& all = corpus();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1001, all.size()))};
}
std::vector<ContextIndex::Document> others() {
  const auto& all = corpus();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1001, all.size())), all.end()};
}

// The same files after an edit of each.
std::vector<ContextIndex::Document> edited(std::vector<ContextIndex::Document> docs, int round) {
  for (auto& d : docs) d.content = "edit" + std::to_string(round) + " " + d.content;
  return docs;
}

// As the context manager fills the index: transactions of at most 64 KB of
// text (see core/context_manager.cpp), each followed by merge steps of
// `merge_pages` until none is left; the longest transaction of either kind is
// what the event loop waits for at once.
struct Slices {
  double longest_add = 0;  // wall and CPU ms
  double longest_add_cpu = 0;
  double longest_merge = 0;
  double longest_merge_cpu = 0;
  int merge_steps = 0;
  void take(const Slices& o) {
    longest_add = std::max(longest_add, o.longest_add);
    longest_add_cpu = std::max(longest_add_cpu, o.longest_add_cpu);
    longest_merge = std::max(longest_merge, o.longest_merge);
    longest_merge_cpu = std::max(longest_merge_cpu, o.longest_merge_cpu);
    merge_steps += o.merge_steps;
  }
  void report(benchmark::State& state) const {
    state.counters["longest_slice_ms"] = std::max(longest_add, longest_merge);
    state.counters["longest_slice_cpu_ms"] = std::max(longest_add_cpu, longest_merge_cpu);
    state.counters["longest_add_cpu_ms"] = longest_add_cpu;
    state.counters["longest_merge_cpu_ms"] = longest_merge_cpu;
    state.counters["merge_steps"] = merge_steps;
  }
};

// As core/context_manager.cpp.
constexpr int kMergePages = 5;

Slices fill_in_slices(ContextIndex& index, const std::vector<ContextIndex::Document>& docs,
                      int merge_pages = kMergePages) {
  constexpr std::size_t kSliceBytes = 64 * 1024;
  Slices out;
  auto timed = [](double& wall, double& cpu, auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = cpu_ms();
    const auto result = work();
    wall = std::max(wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu = std::max(cpu, cpu_ms() - start_cpu);
    return result;
  };
  std::size_t begin = 0;
  while (begin < docs.size()) {
    std::size_t end = begin;
    for (std::size_t bytes = 0; end < docs.size() && (end == begin || bytes < kSliceBytes); ++end)
      bytes += docs[end].content.size();
    timed(out.longest_add, out.longest_add_cpu, [&] {
      index.add_documents(
          kWs, {docs.begin() + static_cast<std::ptrdiff_t>(begin), docs.begin() + static_cast<std::ptrdiff_t>(end)});
      return true;
    });
    while (timed(out.longest_merge, out.longest_merge_cpu, [&] { return index.merge_step(merge_pages); }))
      ++out.merge_steps;
    begin = end;
  }
  return out;
}

struct TempIndex {
  TempIndex() {
    folder = fs::temp_directory_path() / ("bench-context-index-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    index.emplace((folder / "context_index.sqlite3").string());
  }
  ~TempIndex() {
    index.reset();
    fs::remove_all(folder);
  }
  fs::path folder;
  std::optional<ContextIndex> index;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The first session start on a fresh machine: all of it in one transaction,
// and in the manager's slices (the longest slice as a counter). The first
// fill in the process is reported on its own: it also pays for the memory
// the process maps for the first time (a thousand page faults) and for
// cold caches; the others give the median.
void BM_fill_new(benchmark::State& state) {
  const auto docs = workspace();
  const bool sliced = state.range(0) != 0;
  Slices slices;
  std::vector<double> wall, cpu;
  long faults_first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempIndex>();
    const long faults_before = minor_faults();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = cpu_ms();
    if (sliced) {
      slices.take(fill_in_slices(*temp->index, docs));
    } else {
      temp->index->add_documents(kWs, docs);
    }
    cpu.push_back(cpu_ms() - start_cpu);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    if (wall.size() == 1) faults_first = minor_faults() - faults_before;
    temp.reset();
    state.ResumeTiming();
  }
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.content.size();
  state.counters["documents"] = static_cast<double>(docs.size());
  state.counters["text_kb"] = static_cast<double>(bytes) / 1024.0;
  state.counters["first_ms"] = wall.front();
  state.counters["first_cpu_ms"] = cpu.front();
  state.counters["first_page_faults"] = static_cast<double>(faults_first);
  state.counters["median_ms"] = median({wall.begin() + 1, wall.end()});
  state.counters["median_cpu_ms"] = median({cpu.begin() + 1, cpu.end()});
  if (sliced) slices.report(state);
}
BENCHMARK(BM_fill_new)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

std::uintmax_t file_bytes(const fs::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(db.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// A session start after every file of the workspace changed, with merge
// steps of the argument's pages; ten of them, and a hundred. The file's size
// after the last one shows whether the index keeps growing.
void BM_fill_changed(benchmark::State& state) {
  TempIndex temp;
  const int pages = static_cast<int>(state.range(0));
  add_others(*temp.index, others());
  const auto a = edited(workspace(), 1);
  const auto b = edited(workspace(), 2);
  fill_in_slices(*temp.index, a, pages);
  bool flip = false;
  Slices slices;
  for (auto _ : state) {
    slices.take(fill_in_slices(*temp.index, flip ? a : b, pages));
    flip = !flip;
  }
  slices.report(state);
  state.counters["file_kb"] = static_cast<double>(file_bytes(temp.folder / "context_index.sqlite3")) / 1024.0;
}
BENCHMARK(BM_fill_changed)->Arg(kMergePages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_fill_changed)->Name("BM_fill_changed_many")->Arg(kMergePages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// The usual session start: the same files again, in one transaction and in
// the manager's slices with their (idle) merge steps.
void BM_fill_unchanged(benchmark::State& state) {
  TempIndex temp;
  add_others(*temp.index, others());
  const auto docs = workspace();
  temp.index->add_documents(kWs, docs);
  const bool sliced = state.range(0) != 0;
  for (auto _ : state) {
    if (sliced)
      fill_in_slices(*temp.index, docs);
    else
      temp.index->add_documents(kWs, docs);
  }
}
BENCHMARK(BM_fill_unchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Other workspaces at once, then this one as sessions fill it: new, then
// every file changed.
struct TenThousand {
  TenThousand() {
    add_others(*index.index, others());
    fill_in_slices(*index.index, workspace());
    fill_in_slices(*index.index, edited(workspace(), 1));
  }
  TempIndex index;
};

void BM_fetch(benchmark::State& state) {
  TenThousand ten;
  const auto docs = workspace();
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, docs.size() - 1);
  for (auto _ : state) {
    auto doc = ten.index.index->get_document(kWs, docs[pick(rng)].id);
    if (!doc) state.SkipWithError("document missing");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_fetch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Queries as a picker sends them while the user types: one and two letters,
// words, two words, path fragments, a word found nowhere; 20 hits each.
void BM_search(benchmark::State& state) {
  TenThousand ten;
  const std::vector<std::string> queries = {
      "s",      "e",   "in",      "re",         "ma",       "pa",    "qu",       "str",     "sel",   "def",
      "sock",   "json", "config", "main",       "test_",    "os path", "http cli", "import os", "lib python",
      "include", "stdio.h", "self return", "xyzzy"};
  std::vector<double> ms;
  std::vector<double> cpu;
  std::size_t q = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = cpu_ms();
    auto found = ten.index.index->search(queries[q++ % queries.size()], 20, kScope, std::chrono::hours(1)).hits;
    cpu.push_back(cpu_ms() - start_cpu);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    hits += found.size();
    benchmark::DoNotOptimize(found);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p99_cpu_ms"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
  state.counters["max_cpu_ms"] = cpu.back();
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}
BENCHMARK(BM_search)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

// The longest queries a client may send (32 words, 1,000 characters) made to
// cost the most: many one- and two-letter words and prefixes, words that
// split into hundreds of tokens. With the server's budget (3 ms): the time
// each takes and how many end partial; without it, what they would cost.
std::vector<std::string> worst_queries() {
  std::vector<std::string> out;
  std::string letters, pairs, dotted, common, long_prefixes;
  for (int i = 0; i < 32; ++i) {
    letters += std::string(i ? " " : "") + static_cast<char>('a' + i % 26);
    pairs += std::string(i ? " " : "") + static_cast<char>('a' + i % 26) + static_cast<char>('a' + (i * 7) % 26);
    const char* words[] = {"self", "return", "import", "def", "the", "in", "int", "st"};
    common += std::string(i ? " " : "") + words[i % 8];
    long_prefixes += std::string(i ? " " : "") + "re.se.in.de.co.pr.st.ma.fo";
  }
  for (int i = 0; i < 500; ++i) dotted += i ? ".e" : "e";
  out = {letters, pairs, dotted, common, long_prefixes.substr(0, 1000), std::string(1000, 'e'),
         "s e t i n r o a l c u d p m h g b f y w k v x z q j 0 1 2 3 4 5"};
  return out;
}

void BM_search_worst(benchmark::State& state) {
  TenThousand ten;
  const auto queries = worst_queries();
  const auto budget = state.range(0) ? std::chrono::microseconds(3000) : std::chrono::microseconds(3600000000LL);
  std::vector<double> ms;
  std::size_t q = 0, partial = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto found = ten.index.index->search(queries[q++ % queries.size()], 100, kScope, budget);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    partial += found.partial ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["partial_share"] = static_cast<double>(partial) / static_cast<double>(ms.size());
}
BENCHMARK(BM_search_worst)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(700);

}  // namespace

int main(int argc, char** argv) {
  tavrel::logger().set_stderr_enabled(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
