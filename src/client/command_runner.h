#pragma once
// Runs one shell command in a folder, without blocking the loop: its output
// (standard output and standard error together) is handed over as it comes
// and returned at the end.

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrel::client {

struct CommandResult {
  std::string output;
  int exit_code = 0;      // -1 when ended by a signal
  bool interrupted = false;
};

class CommandRunner {
 public:
  explicit CommandRunner(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Runs `/bin/sh -c command` in `folder` with no standard input, in a
  // process group of its own. At most `kept_output` bytes of output are kept
  // (the rest is still handed to `on_output`).
  boost::asio::awaitable<CommandResult> run(std::string command, std::string folder,
                                            std::function<void(std::string_view)> on_output,
                                            std::size_t kept_output = 1 << 20);

  // Ends the running command's process group (SIGINT, then SIGKILL if it
  // lingers). False when none runs.
  bool interrupt();
  bool running() const { return pid_ > 0; }

 private:
  boost::asio::any_io_executor executor_;
  int pid_ = -1;
  bool interrupted_ = false;
};

}  // namespace tavrel::client
