#pragma once
// An MCP server written in the test, on the far end of two pipes whose near
// ends are a LineTransport: the test reads what the client sent and writes
// exactly the bytes it wants (broken lines, huge ones, answers out of order).

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "libs/mcp/line_transport.h"

namespace tavrel::testing {

class FakeMcpServer {
 public:
  explicit FakeMcpServer(boost::asio::any_io_executor executor, mcp::TransportLimits limits = {})
      : from_client_(executor), to_client_(executor) {
    int c2s[2], s2c[2];
    if (::pipe(c2s) != 0 || ::pipe(s2c) != 0) throw std::runtime_error("pipe failed");
    from_client_.assign(c2s[0]);
    to_client_.assign(s2c[1]);
    transport = std::make_shared<mcp::LineTransport>(executor, s2c[0], c2s[1], "fake", limits);
  }

  // The client's next message.
  boost::asio::awaitable<boost::json::object> next() {
    std::size_t n = co_await boost::asio::async_read_until(from_client_, buffer_, '\n', boost::asio::use_awaitable);
    std::string line(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_begin(buffer_.data()) + n);
    buffer_.consume(n);
    co_return boost::json::parse(line).as_object();
  }
  boost::asio::awaitable<void> write(std::string bytes) {
    co_await boost::asio::async_write(to_client_, boost::asio::buffer(bytes), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> send(boost::json::value message) {
    co_await write(boost::json::serialize(message) + "\n");
  }
  boost::asio::awaitable<void> reply(const boost::json::value& id, boost::json::value result) {
    // Built outside the co_await's expression: g++ 12 mishandles literals there.
    boost::json::value message = response(id, std::move(result));
    co_await send(std::move(message));
  }
  // Answers initialize with `version` and takes notifications/initialized.
  boost::asio::awaitable<boost::json::object> accept_initialize(std::string version = "2025-11-25",
                                                                bool expect_initialized = true) {
    boost::json::object init = co_await next();
    boost::json::value answer = initialize_result(version);
    co_await send(response(init.at("id"), std::move(answer)));
    if (expect_initialized) {
      boost::json::object initialized = co_await next();
      if (initialized.at("method") != boost::json::value("notifications/initialized"))
        throw std::runtime_error("expected notifications/initialized, got " + boost::json::serialize(initialized));
    }
    co_return init;
  }
  void close_output() { to_client_.close(); }

  static boost::json::value response(const boost::json::value& id, boost::json::value result) {
    return boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  }
  static boost::json::value notification(const char* method, boost::json::object params) {
    return boost::json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  }
  static boost::json::value request(boost::json::value id, const std::string& method, boost::json::object params) {
    return boost::json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  }
  static boost::json::value initialize_result(const std::string& version) {
    return boost::json::object{{"protocolVersion", version},
                               {"capabilities", {{"tools", {{"listChanged", true}}}}},
                               {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  }

  std::shared_ptr<mcp::LineTransport> transport;

 private:
  boost::asio::posix::stream_descriptor from_client_;
  boost::asio::posix::stream_descriptor to_client_;
  boost::asio::streambuf buffer_;
};

}  // namespace tavrel::testing
