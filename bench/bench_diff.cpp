// The sequence matcher on the inputs of bench_diff_reference.py, timed the way
// that script times CPython's difflib. The folder of inputs comes from
// TAVREL_DIFF_BENCH_INPUTS; with TAVREL_DIFF_BENCH_ANSWERS set, our answers are
// written there first so that the driver can check them against difflib's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "libs/util/diff/diff_ndiff.h"
#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"

namespace {

namespace json = boost::json;
using namespace tavrel;

// The texts, pairs and lines that the three benchmarks and write_answers share, held as UTF-8
// bytes. The strings must stay in place while BM_ndiff_2000_lines runs, since it works on views
// into them.
struct Inputs {
  std::string text_a, text_b;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> lines_a, lines_b;
};

// Reads the whole file into memory before parsing. A file that can't be opened throws with its
// path, and malformed JSON throws from the parser.
json::value read_json(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

std::vector<std::string> strings(const json::array& a) {
  std::vector<std::string> out;
  for (const json::value& v : a) out.emplace_back(v.as_string());
  return out;
}

// The first caller loads all three files and later calls return the same object, so inside a timed
// loop no file is read. If loading throws, the static stays uninitialised and the next call tries
// again.
const Inputs& inputs() {
  static const Inputs in = [] {
    const char* dir = std::getenv("TAVREL_DIFF_BENCH_INPUTS");
    if (!dir) throw std::runtime_error("TAVREL_DIFF_BENCH_INPUTS is not set");
    Inputs r;
    const json::value texts = read_json(std::string(dir) + "/texts.json");
    r.text_a = texts.at("a").as_string();
    r.text_b = texts.at("b").as_string();
    const json::value pairs = read_json(std::string(dir) + "/pairs.json");
    for (const json::value& p : pairs.as_array())
      r.pairs.emplace_back(p.at(0).as_string(), p.at(1).as_string());
    const json::value nd = read_json(std::string(dir) + "/ndiff.json");
    r.lines_a = strings(nd.at("a").as_array());
    r.lines_b = strings(nd.at("b").as_array());
    return r;
  }();
  return in;
}

// Decoding happens inside this call, so BM_opcodes_20k times it along with the matching. The
// opcodes' positions refer to the decoded text, not to bytes: an "é" takes two bytes in UTF-8 but
// is one code point.
std::vector<Opcode> text_opcodes(const Inputs& in) { return opcodes_of(decode_utf8(in.text_a), decode_utf8(in.text_b)); }

void write_answers(const char* path) {
  const Inputs& in = inputs();
  json::array ops;
  for (const Opcode& op : text_opcodes(in)) {
    // Each opcode becomes a flat array of tag, i1, i2, j1, j2.
    ops.push_back(json::array{json::string(tag_name(op.tag)), static_cast<std::int64_t>(op.i1),
                              static_cast<std::int64_t>(op.i2), static_cast<std::int64_t>(op.j1),
                              static_cast<std::int64_t>(op.j2)});
  }
  json::array ratios;
  for (const auto& [a, b] : in.pairs) {
    char hex[64];
    // Hexadecimal floating point keeps every bit of the double, so ratios can be compared exactly
    // without decimal rounding: 0.5 is written as 0x1p-1.
    std::snprintf(hex, sizeof hex, "%a", ratio_of_utf8(a, b));
    ratios.emplace_back(json::string(hex));
  }
  json::array lines;
  for (std::string& l : ndiff(in.lines_a, in.lines_b)) lines.emplace_back(json::string(l));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any benchmark starts.
  std::ofstream(path, std::ios::binary) << json::serialize(
      json::object{{"opcodes", std::move(ops)}, {"ratios", std::move(ratios)}, {"ndiff", std::move(lines)}});
}

void BM_opcodes_20k(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(text_opcodes(in));
}
BENCHMARK(BM_opcodes_20k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ratio_10k_pairs(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // Summing uses every ratio, so the compiler can't drop any of the calls.
    double sum = 0;
    for (const auto& [a, b] : in.pairs) sum += ratio_of_utf8(a, b);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ratio_10k_pairs)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ndiff_2000_lines(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // The views are rebuilt in each iteration and their cost is part of the measured time; they
    // copy no text.
    const std::vector<std::string_view> a(in.lines_a.begin(), in.lines_a.end()), b(in.lines_b.begin(), in.lines_b.end());
    benchmark::DoNotOptimize(ndiff_listing(a, b));
  }
}
BENCHMARK(BM_ndiff_2000_lines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  try {
    // Runs ahead of the benchmarks, so unreadable inputs end the process with status 1 before
    // anything is timed.
    if (const char* path = std::getenv("TAVREL_DIFF_BENCH_ANSWERS")) write_answers(path);
  } catch (const std::exception& e) {
    std::cerr << "bench_diff: " << e.what() << "\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
