/*
 * Runs parse jobs one at a time, in the order submitted, on its own thread. submit() queues a job
 * and wakes run(), which parses it without holding the lock and posts the callback to the loop.
 */
#include "libs/repo_map/parse_worker.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

namespace tavrel::repo_map {

ParseWorker::ParseWorker(boost::asio::any_io_executor loop) : loop_(std::move(loop)), thread_([this] { run(); }) {}

ParseWorker::~ParseWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Dropping the queue under the same lock as the flag leaves at most the job in hand to wait
    // for.
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void ParseWorker::submit(ParseJob job, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(job), std::move(done)});
  }
  wake_.notify_one();
}

std::size_t ParseWorker::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ParseWorker::run() {
  TagsParser parser;
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    ParsedFile parsed;
    std::string error;
    try {
      parsed = parse_workspace_file(parser, item.job);
    } catch (const std::exception& e) {
      error = e.what();
      // Discards anything half filled, keeping the path so the callback can tell which file
      // failed.
      parsed = ParsedFile{};
      parsed.path = item.job.path;
    }
    // The handler owns the callback, result and error, and so refers to nothing of the worker's.
    boost::asio::post(loop_, [done = std::move(item.done), parsed = std::move(parsed),
                              error = std::move(error)]() mutable { done(std::move(parsed), std::move(error)); });
  }
}

}  // namespace tavrel::repo_map
