// The live diff of a model-driven code edit: a 5,000-line file whose 300-line
// range is rewritten by a stream of 2,000 pieces. Each piece is filtered into
// lines and turned into the whole proposed file text, as the step does before
// sending it to the IDE. Reports processor time per piece (median, worst) and
// the worst similarity scan (a written line that matches no old line, scanned
// against all 300).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "libs/util/text/text.h"
#include "plugins/steps/edit_stream.h"

namespace {

using namespace tavrel;

constexpr int kFileLines = 5000;
constexpr int kRangeStart = 2000;
constexpr int kRangeLines = 300;
constexpr int kPieces = 2000;

double cpu_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::string code_line(int i, const char* flavour) {
  // Mixed indentation, so the range shares none and the old lines are shown
  // (and scanned) below the written ones.
  std::string indent(static_cast<std::size_t>((i % 3) * 4), ' ');
  return indent + "result_" + std::to_string(i) + " = compute_" + flavour + "(alpha_" + std::to_string(i % 17) +
         ", beta, gamma_" + std::to_string(i % 5) + ")  # step " + std::to_string(i);
}

struct Scenario {
  std::string file;
  std::string old_contents;
  std::string suffix;
  std::vector<std::string> pieces;
};

const Scenario& scenario() {
  static const Scenario s = [] {
    Scenario r;
    std::vector<std::string> lines;
    for (int i = 0; i < kFileLines; ++i) lines.push_back(code_line(i, "value"));
    r.file = join(lines, "\n");
    std::vector<std::string> old(lines.begin() + kRangeStart, lines.begin() + kRangeStart + kRangeLines);
    r.old_contents = join(old, "\n");
    std::vector<std::string> tail(lines.begin() + kRangeStart + kRangeLines, lines.end());
    r.suffix = join(tail, "\n");
    // The answer: most lines edited a little, every tenth one brand new.
    std::string answer;
    for (int i = kRangeStart; i < kRangeStart + kRangeLines; ++i) {
      answer += (i % 10 == 0) ? "    zzzz_unrelated_" + std::to_string(i) + " := qqq(xx, yy, ww) ++ vvvvvvvvvvvvvvvvvv"
                              : code_line(i, "other");
      answer += '\n';
    }
    answer += "</modified_code_to_edit>\n";
    const std::size_t step = answer.size() / kPieces;
    for (std::size_t at = 0; at < answer.size(); at += step) r.pieces.push_back(answer.substr(at, step));
    return r;
  }();
  return s;
}

void BM_live_diff_2000_pieces(benchmark::State& state) {
  const Scenario& s = scenario();
  std::vector<double> per_piece;
  std::size_t bytes = 0;
  for (auto _ : state) {
    per_piece.clear();
    EditStreamFilter filter(split_lf(s.file), kRangeStart, s.suffix, std::string_view(s.old_contents), "");
    LiveDiff diff(s.file, kRangeStart, kRangeStart + kRangeLines, s.old_contents);
    for (const std::string& piece : s.pieces) {
      const double t0 = cpu_now_us();
      filter.feed(piece);
      const std::string progress = filter.line_in_progress();
      const std::string& text = diff.update(filter.lines(), &progress, false);
      benchmark::DoNotOptimize(text.data());
      bytes += text.size();
      per_piece.push_back(cpu_now_us() - t0);
    }
    filter.finish();
    benchmark::DoNotOptimize(diff.update(filter.lines(), nullptr, true).data());
  }
  std::vector<double> sorted = per_piece;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : per_piece) sum += v;
  state.counters["pieces"] = static_cast<double>(per_piece.size());
  state.counters["mean_us_per_piece"] = sum / static_cast<double>(per_piece.size());
  state.counters["median_us_per_piece"] = sorted[sorted.size() / 2];
  state.counters["worst_us_per_piece"] = sorted.back();
  state.counters["bytes_per_piece"] =
      static_cast<double>(bytes) / static_cast<double>(per_piece.size() * static_cast<std::size_t>(state.iterations()));
}
BENCHMARK(BM_live_diff_2000_pieces)->Unit(benchmark::kMillisecond)->Iterations(5);

// One written line that matches none of the 300 old lines: the longest scan.
void BM_worst_similarity_scan(benchmark::State& state) {
  const Scenario& s = scenario();
  const std::vector<std::string> lines = {"    zzzz_unrelated_line := qqq(xx, yy, ww) ++ vvvvvvvvvvvvvvvvvvvvvvv"};
  const std::string empty;
  for (auto _ : state) {
    state.PauseTiming();
    LiveDiff diff(s.file, kRangeStart, kRangeStart + kRangeLines, s.old_contents);
    state.ResumeTiming();
    benchmark::DoNotOptimize(diff.update(lines, &empty, false).data());
  }
}
BENCHMARK(BM_worst_similarity_scan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
