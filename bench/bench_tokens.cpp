// Token counting throughput. The text comes from the file named by
// TAVREL_BENCH_TEXT (bench_tokens.sh makes 5 MB of mixed text); the 1 MB case
// counts its first megabyte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "libs/util/tokens/bpe_pretokenizer.h"
#include "libs/util/tokens/bpe_registry.h"

namespace {

// Reads the whole file on the first call and hands out the same string afterwards, so a caller may
// keep the reference. The benchmarks call it before their timed loop, which keeps the reading out
// of the figures.
const std::string& bench_text() {
  static const std::string text = [] {
    const char* path = std::getenv("TAVREL_BENCH_TEXT");
    if (!path) {
      std::cerr << "TAVREL_BENCH_TEXT must name the text to count\n";
      std::exit(2);
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

// Keeps a cut from splitting a character, like a real 1 MB file would.
std::string first_megabyte() {
  const std::string& t = bench_text();
  // n is the first byte left out. If the byte at 1048576 has the form 10xxxxxx, it continues a
  // UTF-8 character, so n moves back to that character's lead byte and the whole character is
  // dropped. A shorter text is returned whole, because the loop needs n < t.size().
  std::size_t n = std::min<std::size_t>(t.size(), 1 << 20);
  while (n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n);
}

void count_tokens_of(benchmark::State& state, const std::string& encoding, const std::string& text) {
  // Looked up before the loop, so the time to get the encoding is not counted.
  const tavrel::BpeEncoding& enc = tavrel::get_encoding(encoding);
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = enc.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_CountCl100k_5MB(benchmark::State& state) { count_tokens_of(state, "cl100k_base", bench_text()); }
void BM_CountCl100k_1MB(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the number of
  // iterations; static makes the copy only once.
  static const std::string text = first_megabyte();
  count_tokens_of(state, "cl100k_base", text);
}
void BM_CountO200k_5MB(benchmark::State& state) { count_tokens_of(state, "o200k_base", bench_text()); }
void BM_CountR50k_5MB(benchmark::State& state) { count_tokens_of(state, "r50k_base", bench_text()); }

// The pre-tokenizer alone (the regular expression and the character-class
// stand-ins), in CPU time: it must keep its speed whatever the machine's load.
void pretokenize(benchmark::State& state, const std::string& encoding) {
  std::ifstream in(tavrel::encodings_folder() + "/" + encoding + ".json", std::ios::binary);
  std::ostringstream json;
  json << in.rdbuf();
  // Only the pattern is taken from the encoding's file, and it is parsed before timing starts.
  const tavrel::Pretokenizer pretokenizer(std::string(boost::json::parse(json.str()).at("pat_str").as_string()));
  const std::string& text = bench_text();
  std::size_t pieces = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the pieces of one pass and not a sum over all
    // iterations.
    pieces = 0;
    pretokenizer.for_each(text, [&](std::size_t, std::size_t) { ++pieces; });
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
}
void BM_PretokenizeCl100k_5MB(benchmark::State& state) { pretokenize(state, "cl100k_base"); }
void BM_PretokenizeO200k_5MB(benchmark::State& state) { pretokenize(state, "o200k_base"); }

void BM_LoadCl100k(benchmark::State& state) {
  std::string path = tavrel::encodings_folder() + "/cl100k_base.json";
  // Calls load_file in every iteration, so the figure is that of a full load; only joining the
  // path stays outside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::BpeEncoding::load_file("cl100k_base", path));
}

}  // namespace

// Wall-clock time, as the reference is measured.
BENCHMARK(BM_CountCl100k_5MB)->Name("cl100k_5MB")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CountCl100k_1MB)->Name("cl100k_1MB")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CountO200k_5MB)->Name("o200k_5MB")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CountR50k_5MB)->Name("r50k_5MB")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LoadCl100k)->Name("load_cl100k")->Unit(benchmark::kMillisecond)->UseRealTime();

// Without UseRealTime the library bases the iteration count and the bytes per second on CPU time.
BENCHMARK(BM_PretokenizeCl100k_5MB)->Name("pretokenize_cl100k_5MB")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PretokenizeO200k_5MB)->Name("pretokenize_o200k_5MB")->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
