#pragma once
// The server's handler for a stop request (SIGINT, SIGTERM). Connection
// modules wrap it as they load, so each can mark its own loops for exit before
// passing the request on; the module loaded last runs first. The innermost
// handler, the server's own orderly shutdown, is bound when the server starts.

#include <functional>
#include <utility>

namespace tavrel::server {

class ExitHandler {
 public:
  using Handler = std::function<void()>;
  // A wrapper gets the handler it wraps and decides when to call it.
  using Wrapper = std::function<void(const Handler& wrapped)>;

  ExitHandler() : chain_([this] { if (base_) base_(); }) {}
  ExitHandler(const ExitHandler&) = delete;
  ExitHandler& operator=(const ExitHandler&) = delete;

  void wrap(Wrapper wrapper) {
    chain_ = [wrapper = std::move(wrapper), wrapped = std::move(chain_)] { wrapper(wrapped); };
  }
  void set_server_handler(Handler handler) { base_ = std::move(handler); }
  void operator()() const { chain_(); }

 private:
  Handler base_;
  Handler chain_;
};

}  // namespace tavrel::server
