// Streams a chat reply of many deltas from a stand-in of OpenAI's API through
// OpenAI::stream_chat and reports the processor time per delta, and how much
// the peak memory grew against the size of the body (a copy of the whole body
// would show as growth of at least its size).
// Usage: bench_models <api base URL> <deltas> <runs>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/llm/openai.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_models <api base URL> <deltas> <runs>\n");
    return 2;
  }
  const std::string base = argv[1];
  const long expected = std::atol(argv[2]);
  const int runs = std::atoi(argv[3]);
  double best = 1e9;
  long deltas = 0, peak_growth = 0;
  std::size_t text_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    boost::asio::io_context io;
    auto model = std::make_shared<tavrel::OpenAI>();
    model->model = "gpt-4";
    auto info = std::make_shared<tavrel::OpenAIServerInfo>();
    info->api_base = base;
    model->openai_server_info = info;
    const long peak_before = peak_kib();
    double cpu = 0;
    std::exception_ptr failure;
    auto body = [&]() -> boost::asio::awaitable<void> {
      tavrel::StartOptions options;
      options.api_key = "sk-bench";
      co_await model->start(std::move(options));
      tavrel::ChatMessages messages{tavrel::ChatMessage("user", std::string("Count"), std::string("Count"))};
      const double start = cpu_seconds();
      auto stream = model->stream_chat(messages, {});
      deltas = 0;
      text_bytes = 0;
      while (auto delta = co_await stream->next()) {
        ++deltas;
        if (auto* content = delta->if_contains("content"); content && content->is_string())
          text_bytes += content->get_string().size();
      }
      cpu = cpu_seconds() - start;
    };
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (deltas < expected) {
      std::fprintf(stderr, "only %ld deltas\n", deltas);
      return 1;
    }
    best = std::min(best, cpu);
    peak_growth = std::max(peak_growth, peak_kib() - peak_before);
  }
  std::printf("{\"deltas\": %ld, \"cpu_seconds\": %.6f, \"text_bytes\": %zu, \"peak_growth_kib\": %ld}\n", deltas, best,
              text_bytes, peak_growth);
  return 0;
}
