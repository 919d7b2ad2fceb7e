#pragma once
// Server-sent events read from a response body as it arrives.
//
// The decoder takes the body in pieces cut anywhere (inside a line, between
// "\r" and "\n", several events in one piece) and gives each event once its
// blank line has come. Lines end in "\r\n", "\n" or "\r"; lines beginning
// with ":" are comments; several "data" lines of one event are joined with
// "\n". Only the unfinished line is kept between pieces, never the body.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/util/http/http_client.h"

namespace tavrel::http {

struct SseEvent {
  std::string event;  // the "event" field; empty for the default "message"
  std::string data;
  std::string id;
};

class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_line = 8 * 1024 * 1024) : max_line_(max_line) {}

  // Decodes the next piece of the body; the events it completes are appended
  // to `out`. Throws HttpError when a line grows past the limit.
  void feed(std::string_view piece, std::vector<SseEvent>& out);
  // The body has ended: an event whose blank line never came is given too.
  void finish(std::vector<SseEvent>& out);
  // What a client that reconnects needs: the last "id" seen (also on events
  // without data, which are not given) and the last "retry" in milliseconds.
  const std::string& last_event_id() const { return last_id_; }
  std::optional<long long> retry_ms() const { return retry_ms_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::size_t max_line_;
  std::string partial_;     // the unfinished line of the last piece
  bool after_cr_ = false;   // the last piece ended in "\r": a "\n" next is part of it
  SseEvent current_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_ms_;
};

// The events of a streamed response, pulled one at a time.
class SseStream {
 public:
  explicit SseStream(std::unique_ptr<ResponseStream> response) : response_(std::move(response)) {}

  // The next event, or no value at the end of the body. Failures of the
  // body's transport are thrown as the HTTP client throws them.
  boost::asio::awaitable<std::optional<SseEvent>> next();
  // Closes the response; later calls of next() give no value.
  void close() { response_.reset(); }
  ResponseStream* response() { return response_.get(); }
  const std::string& last_event_id() const { return decoder_.last_event_id(); }
  std::optional<long long> retry_ms() const { return decoder_.retry_ms(); }

 private:
  std::unique_ptr<ResponseStream> response_;
  SseDecoder decoder_;
  std::vector<SseEvent> ready_;
  std::size_t next_ready_ = 0;
  bool ended_ = false;
};

}  // namespace tavrel::http
