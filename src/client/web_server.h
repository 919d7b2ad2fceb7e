#pragma once
// The page's server for `tavrel --web`: HTTP and one WebSocket per open tab
// on 127.0.0.1, each request checked by web_guard.h. It knows nothing of
// what the messages mean; web_app.h does.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrel::client {

class PageSocket;

class WebPageServer {
 public:
  struct Handlers {
    // A tab connected: it gets what it needs to draw the page.
    std::function<void(PageSocket&)> on_open;
    std::function<void(std::string text)> on_message;
  };

  // `web_folder` holds the page's files (see web_guard.h).
  WebPageServer(boost::asio::any_io_executor executor, std::string web_folder, std::string token, Handlers handlers);
  ~WebPageServer();

  // Listens on 127.0.0.1:port (0: a free port) and returns the port; throws
  // std::runtime_error with a message for the user.
  std::uint16_t listen(std::uint16_t port);
  // Sends a message to every open tab.
  void broadcast(const std::string& text);
  // Closes the listener and the tabs' sockets.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor executor_;
  std::string web_folder_;
  std::string token_;
  Handlers handlers_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<PageSocket>> sockets_;
  bool stopped_ = false;
};

// One tab's WebSocket.
class PageSocket {
 public:
  virtual ~PageSocket() = default;
  virtual void send(std::string text) = 0;
};

}  // namespace tavrel::client
