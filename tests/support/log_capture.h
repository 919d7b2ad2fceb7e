/*
 * Adds a sink to the shared logger on construction and removes it by its id on destruction. In
 * between, the sink appends to `records_`, which the query methods read.
 */
#pragma once
// Records what the process-wide logger writes while the capture lives.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "libs/util/logging.h"

namespace tavrel::testing {

class LogCapture {
 public:
  struct Record {
    LogLevel level;
    std::string message;
    std::string line;
  };

  LogCapture() {
    id_ = logger().add_sink([this](LogLevel level, std::string_view message, std::string_view line) {
      // The views own no text, so both are copied to outlast the log call.
      records_.push_back({level, std::string(message), std::string(line)});
    });
  }
  ~LogCapture() { logger().remove_sink(id_); }
  // The sink points at this object and the destructor removes it by id, so a copy would remove the
  // original's sink.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Record>& records() const { return records_; }

  // Messages at `level`, in order.
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  std::size_t count(LogLevel level, std::string_view message) const {
    // Compares the whole message; a part of it does not count.
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
      return r.level == level && r.message == message;
    }));
  }

 private:
  int id_ = 0;
  std::vector<Record> records_;
};

}  // namespace tavrel::testing
