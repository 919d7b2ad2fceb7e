#pragma once
// Helpers of the model back-ends' tests: raw HTTP replies written on a
// stand-in's socket, and streams drained into lists.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>

#include "libs/llm/llm.h"
#include "support/http_standin.h"

namespace tavrel::testing {

// The head of a chunked reply.
inline std::string chunked_head(int status = 200, const std::string& type = "text/event-stream") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// One HTTP chunk holding `data`.
inline std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

inline const std::string kLastChunk = "0\r\n\r\n";

// A whole reply with a length.
inline std::string reply(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Writes the pieces one by one with a pause between them, so that the
// client reads them separately.
inline boost::asio::awaitable<void> send_paced(StandInServer::Socket& s, std::vector<std::string> pieces,
                                               std::chrono::milliseconds pause = std::chrono::milliseconds(15)) {
  for (auto& p : pieces) {
    co_await StandInServer::send(s, p);
    co_await StandInServer::pause(pause);
  }
}

// A stand-in that answers every request with the same paced pieces.
inline StandInServer answering(boost::asio::io_context& io, std::vector<std::string> pieces) {
  return StandInServer(io.get_executor(), [pieces](StandInServer::Socket& s, const RecordedRequest&) -> boost::asio::awaitable<void> {
    co_await send_paced(s, pieces);
  });
}

// Sets an environment variable (a back-end's URL) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

template <class Piece>
boost::asio::awaitable<std::vector<Piece>> drain(Stream<Piece>& stream) {
  std::vector<Piece> out;
  while (auto piece = co_await stream.next()) out.push_back(std::move(*piece));
  co_return out;
}

inline boost::json::object body_of(const RecordedRequest& r) { return boost::json::parse(r.body).as_object(); }

inline std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

inline ChatMessages user_says(const std::string& text) { return ChatMessages{ChatMessage("user", text, text)}; }

}  // namespace tavrel::testing
