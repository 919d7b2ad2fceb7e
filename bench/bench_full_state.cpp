// Builds the full state of a history of 500 nodes holding about 1 MB of text
// and writes its JSON text: from scratch, and as a push does while a step
// streams (the last node's observation grows by one piece, the other nodes'
// texts are kept). With --dump=<file> it writes the document once, so the
// driver can time Python's json.dumps on the very same document.

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>

#include "core/full_state.h"
#include "core/state_text.h"

using namespace tavrel;

namespace {

// Text like a session's: source lines and prose, with quotes, indentation,
// the odd non-ASCII word and emoji.
std::string text_of(std::mt19937& rng, std::size_t size) {
  static const char* lines[] = {
      "def compute_total(items, tax_rate=0.2):",
      "    \"\"\"Return the total price of the items, tax included.\"\"\"",
      "    subtotal = sum(item.price * item.quantity for item in items)",
      "    return round(subtotal * (1 + tax_rate), 2)",
      "if __name__ == \"__main__\":",
      "        print(f\"Total: {compute_total(cart)}\")",
      "The function above adds up the prices and applies the tax rate once.",
      "You could also pass a different rate, for example 0.07 for a reduced one.",
      "const result = await fetch(`/api/items?page=${page}`, { method: 'GET' });",
      "    for (let i = 0; i < rows.length; i++) { total += rows[i].value; }",
      "Le résumé du café est prêt — voilà !",
      "This change keeps the behaviour and makes the loop easier to read 👍",
      "",
      "    assert compute_total([]) == 0",
  };
  std::string out;
  while (out.size() < size) {
    out += lines[rng() % std::size(lines)];
    out += '\n';
  }
  return out;
}

std::shared_ptr<History> make_history() {
  std::mt19937 rng(7);
  auto history = History::from_empty();
  for (int i = 0; i < 500; ++i) {
    auto step = make_record<Step>();
    step->name = "Step " + std::to_string(i);
    step->description = text_of(rng, 1400);
    step->chat_context.emplace_back("user", text_of(rng, 300), "summary");
    auto node = HistoryNode::make(step, i % 3, make_record<TextObservation>(text_of(rng, 300)), false);
    node->logs.push_back(text_of(rng, 100));
    history->add_node(node);
  }
  return history;
}

std::shared_ptr<FullState> state_of(const std::shared_ptr<History>& history) {
  auto state = std::make_shared<FullState>();
  state->history = history;
  state->active = true;
  state->user_input_queue = {"next question"};
  return state;
}

void BM_FullStateJson(benchmark::State& st) {
  auto history = make_history();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = state_of(history)->to_json_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_FullStateJson)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One streamed piece into the running last node, then the state text as a
// push builds it: `flatten` also joins the pieces into one string.
void push_benchmark(benchmark::State& st, bool flatten) {
  auto history = make_history();
  auto running = history->timeline.back();
  running->active = true;
  auto observation = std::static_pointer_cast<TextObservation>(running->observation);
  const std::string base = observation->text;
  StateTextWriter writer;
  auto state = state_of(history);
  writer.write(*state);  // the first push writes every node
  std::size_t bytes = 0;
  for (auto _ : st) {
    observation->text += "streamed piece of text ";
    if (observation->text.size() > base.size() + 4000) observation->text = base;
    StateTextPtr text = writer.write(*state);
    if (flatten) {
      std::string joined = text->str();
      bytes = joined.size();
      benchmark::DoNotOptimize(joined);
    } else {
      bytes = text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
void BM_StatePushPieces(benchmark::State& st) { push_benchmark(st, false); }
void BM_StatePushJoined(benchmark::State& st) { push_benchmark(st, true); }
BENCHMARK(BM_StatePushPieces)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StatePushJoined)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      std::ofstream(argv[i] + 7) << state_of(make_history())->to_json_text();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
