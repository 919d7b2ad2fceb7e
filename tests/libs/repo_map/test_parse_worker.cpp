// The parse worker: results come back on the loop's thread, in the order of
// submission, and a worker destroyed with jobs queued runs none of their
// callbacks.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/repo_map/parse_worker.h"
#include "support/temp_dir.h"

namespace tavrel::repo_map {
namespace {

TEST(ParseWorker, ResultsArriveOnTheLoopInOrder) {
  testing::TempDir dir;
  dir.put("a.py", "def alpha():\n    pass\n");
  dir.put("b.go", "package b\nfunc Beta() {}\n");
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::vector<std::string> seen;
  std::vector<ParsedFile> results;
  const auto loop_thread = std::this_thread::get_id();
  {
    ParseWorker worker(loop.get_executor());
    for (const char* path : {"a.py", "b.go", "missing.py"}) {
      worker.submit(ParseJob{dir.path().string(), path, {}}, [&](ParsedFile parsed, std::string error) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_EQ(error, "");
        seen.push_back(parsed.path);
        results.push_back(std::move(parsed));
        if (results.size() == 3) loop.stop();
      });
    }
    loop.run_for(std::chrono::seconds(10));
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"a.py", "b.go", "missing.py"}));
  ASSERT_EQ(results[0].tags.definitions.size(), 1u);
  EXPECT_EQ(results[0].tags.definitions[0].name, "alpha");
  EXPECT_EQ(results[1].tags.language, "go");
  EXPECT_FALSE(results[2].readable);
}

TEST(ParseWorker, KnownContentIsNotParsed) {
  testing::TempDir dir;
  dir.put("a.py", "def alpha():\n    pass\n");
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::optional<ParsedFile> first, second;
  ParseWorker worker(loop.get_executor());
  worker.submit(ParseJob{dir.path().string(), "a.py", {}}, [&](ParsedFile parsed, std::string) {
    first = std::move(parsed);
    worker.submit(ParseJob{dir.path().string(), "a.py", first->hash}, [&](ParsedFile again, std::string) {
      second = std::move(again);
      loop.stop();
    });
  });
  loop.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->unchanged);
  EXPECT_TRUE(second->tags.definitions.empty());
  EXPECT_FALSE(first->unchanged);
}

TEST(ParseWorker, DestroyedWithJobsQueuedRunsNoneOfTheirCallbacks) {
  testing::TempDir dir;
  // Long enough to parse that the queue cannot drain before the worker goes.
  std::string text;
  while (text.size() < kMaxParsedFileBytes - 100) text += "def f(a, b):\n    return g(a) + h(b)\n";
  dir.put("a.py", text);
  boost::asio::io_context loop;
  int called = 0;
  {
    ParseWorker worker(loop.get_executor());
    for (int i = 0; i < 200; ++i)
      worker.submit(ParseJob{dir.path().string(), "a.py", {}}, [&](ParsedFile, std::string) { ++called; });
  }
  // What the thread finished before it stopped was posted; the rest never is.
  loop.run();
  EXPECT_LT(called, 200);
}

}  // namespace
}  // namespace tavrel::repo_map
