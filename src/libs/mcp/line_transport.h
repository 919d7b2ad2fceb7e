#pragma once
// Newline-delimited JSON over a pair of file descriptors: the framing of
// MCP's stdio transport, apart from the child process, so that tests can put
// a server written in the test on the other end of two pipes.
//
// A line longer than the limit ends the connection (a server that writes one
// would otherwise hold the whole line in memory); a line that is not JSON is
// dropped with a warning, and too many of them end the connection.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include "libs/mcp/transport.h"
#include "libs/util/async/event.h"

namespace tavrel::mcp {

class LineTransport : public Transport {
 public:
  // Takes ownership of both descriptors. `server` names the server in logs and errors.
  LineTransport(boost::asio::any_io_executor executor, int read_fd, int write_fd, std::string server,
                TransportLimits limits = {});
  ~LineTransport() override;

  boost::asio::awaitable<void> open(TaskGroup& group) override;
  void send(boost::json::value message) override;
  boost::asio::awaitable<std::optional<boost::json::value>> receive() override;
  boost::asio::awaitable<void> close() override;
  std::string end_reason() const override { return end_reason_; }
  bool ended_by_server() const override { return ended_by_server_; }

 protected:
  // The stream ended or failed (the server's doing); subclasses add what they know (an exit status).
  virtual std::string describe_server_end(const std::string& what) { return what; }
  void end(std::string reason, bool by_server);
  const std::string& server() const { return server_; }
  boost::asio::any_io_executor executor_;

 private:
  boost::asio::awaitable<void> write_loop();

  boost::asio::posix::stream_descriptor in_;
  boost::asio::posix::stream_descriptor out_;
  std::string server_;
  TransportLimits limits_;
  boost::asio::streambuf buffer_;
  std::deque<std::string> queue_;
  Event queued_;
  Event drained_;  // set while nothing waits to be written
  bool writing_started_ = false;
  std::string end_reason_;
  bool ended_by_server_ = false;
  std::size_t bad_messages_ = 0;
  std::chrono::steady_clock::time_point bad_window_start_{};
};

}  // namespace tavrel::mcp
