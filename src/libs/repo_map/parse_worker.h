#pragma once
// The thread that parses files for the map, so that reading and parsing
// never hold the event loop. It owns its TagsParser (tree-sitter objects are
// not thread-safe) and hands back plain records, posting each result to the
// loop's executor. This is the one second thread of the server; jobs reach
// it through a plain queue under a mutex.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "libs/repo_map/parse_job.h"

namespace tavrel::repo_map {

class ParseWorker {
 public:
  // Runs on the loop, with the result or, when parsing failed, the error's
  // text (the file is then left as the index has it).
  using Done = std::function<void(ParsedFile parsed, std::string error)>;

  explicit ParseWorker(boost::asio::any_io_executor loop);
  // Finishes the job in hand and drops the queued ones (their callbacks
  // never run), then joins the thread.
  ~ParseWorker();
  ParseWorker(const ParseWorker&) = delete;
  ParseWorker& operator=(const ParseWorker&) = delete;

  void submit(ParseJob job, Done done);
  // Jobs queued and not yet started.
  std::size_t queued() const;

 private:
  struct Item {
    ParseJob job;
    Done done;
  };
  void run();

  boost::asio::any_io_executor loop_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace tavrel::repo_map
