#pragma once
// Building blocks of the back-ends' streams: a stream that releases its HTTP
// response when it ends, fails or is closed; the HTTP chunks of a body
// gathered whole; and UTF-8 text from pieces that may split a character.

#include <functional>
#include <memory>
#include <optional>
#include <exception>
#include <utility>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/llm/llm.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

template <class Piece>
class RequestStream : public Stream<Piece> {
 public:
  boost::asio::awaitable<std::optional<Piece>> next() final {
    if (closed_) co_return std::nullopt;
    std::optional<Piece> piece;
    try {
      piece = co_await pull();
    } catch (...) {
      close();
      throw;
    }
    if (!piece) close();
    co_return piece;
  }

  void close() final {
    if (closed_) return;
    closed_ = true;
    release();
  }

 protected:
  // The next piece, or no value at the end of the reply.
  virtual boost::asio::awaitable<std::optional<Piece>> pull() = 0;
  // Drops the HTTP response (closing its connection).
  virtual void release() = 0;

 private:
  bool closed_ = false;
};

// A stream that fails at its first piece: streams are made synchronously,
// and their failures reach the consumer from next().
template <class Piece>
class FailedStream final : public Stream<Piece> {
 public:
  explicit FailedStream(std::exception_ptr error) : error_(std::move(error)) {}
  boost::asio::awaitable<std::optional<Piece>> next() override {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    co_return std::nullopt;
  }
  void close() override { error_ = nullptr; }

 private:
  std::exception_ptr error_;
};

// The body of a response in whole HTTP chunks: pieces are gathered until one
// completes a chunk, however many reads that takes. A body that is not
// chunked comes as one chunk at its end.
class ChunkReader {
 public:
  explicit ChunkReader(std::unique_ptr<http::ResponseStream> response) : response_(std::move(response)) {}
  // The next whole chunk, or no value at the end of the body. A body that
  // breaks off is a PayloadError; a time-out stays the HTTP client's.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  void close() { response_.reset(); }

 private:
  std::unique_ptr<http::ResponseStream> response_;
  std::string gathered_;
};

// The text of a body as it arrives, each piece decoded as UTF-8 with a
// character split between pieces joined first.
class Utf8Pieces {
 public:
  explicit Utf8Pieces(std::unique_ptr<http::ResponseStream> response) : response_(std::move(response)) {}
  // The next non-empty text, or no value at the end of the body. Bytes that
  // are not UTF-8 fail with an error showing the piece as received.
  boost::asio::awaitable<std::optional<std::string>> next_text();
  void close() { response_.reset(); }

 private:
  std::unique_ptr<http::ResponseStream> response_;
  std::string carry_;  // the start of a character whose end is in the next piece
};

// The next body piece with read failures as the model back-ends report them.
boost::asio::awaitable<std::optional<http::BodyPiece>> next_body_piece(http::ResponseStream& response);
// The whole body, likewise.
boost::asio::awaitable<std::string> read_body(http::ResponseStream& response);

// Bytes of remote text shown in an error, bounded and readable.
std::string shown_bytes(std::string_view bytes);

// Calls the step-log callback when there is one.
inline void write_to(const std::function<void(const std::string&)>& write_log, const std::string& text) {
  if (write_log) write_log(text);
}

}  // namespace tavrel
