// Scrubbing throughput on the corpus file named by TAVREL_SCRUB_CORPUS (one
// JSON string per line), and on long texts where the patterns backtrack most.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "libs/util/telemetry/pii.h"

namespace {

// Reads and parses the corpus on the first call and returns the same vector afterwards, so
// BM_corpus, which calls this before its loop, times no file or JSON work. An unset variable
// throws.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    const char* path = std::getenv("TAVREL_SCRUB_CORPUS");
    if (!path) throw std::runtime_error("TAVREL_SCRUB_CORPUS is not set");
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Parsing undoes the JSON escapes, so a line break written as \n within a line reaches the
      // scrubber as a real one. A blank line is not valid JSON and throws.
      boost::json::value v = boost::json::parse(line);
      const auto& s = v.as_string();
      out.emplace_back(s.data(), s.size());
    }
    return out;
  }();
  return lines;
}

void BM_corpus(benchmark::State& state) {
  const auto& lines = corpus();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(tavrel::clean_pii_from_str(l));
  }
  // `bytes` is the size of one pass over the corpus, and each iteration makes one pass.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_corpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Adds whole pieces, so the result can pass `bytes`: the 5-byte "a::b " for 262144 gives 52429
// pieces, 262145 bytes. An empty piece would never end the loop.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

// 256 KB texts: white space, colons, dotted names, local parts, paths.
void BM_long(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::clean_pii_from_str(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
constexpr std::size_t kLong = 256 * 1024;
// The text is built when the benchmark function is entered, before its timed loop.
BENCHMARK_CAPTURE(BM_long, spaces, repeat(" ", kLong) + "x")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_long, double_colons, repeat("a::b ", kLong))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_long, dotted_names, repeat("a.", kLong))->Unit(benchmark::kMillisecond);
// The run ends in an @ with no domain after it.
BENCHMARK_CAPTURE(BM_long, local_part, repeat("a", kLong) + "@")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_long, path_segments, repeat("/a", kLong) + "!")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_long, prose, repeat("The user at 10:30 pm wrote: edit main.py in /tmp please. ", kLong))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
