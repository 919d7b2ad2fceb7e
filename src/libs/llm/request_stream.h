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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/llm/llm.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

// Sends a request and gives its response once the headers are in; a stream
// calls it when its first piece is read.
using OpenResponse = std::function<boost::asio::awaitable<std::unique_ptr<http::ResponseStream>>()>;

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

// A stream whose pieces are read from whole HTTP chunks: each chunk gives
// any number of pieces (parse_chunk), handed out in order before the next
// chunk is read. The response is opened at the first piece.
template <class Piece>
class ChunkedRequestStream : public RequestStream<Piece> {
 public:
  using Open = OpenResponse;
  explicit ChunkedRequestStream(Open open) : open_(std::move(open)) {}

 protected:
  // Reads one chunk; adds its pieces with emit().
  virtual void parse_chunk(std::string_view chunk) = 0;
  // Called once when the last piece has been handed out.
  virtual void on_end() {}
  void emit(Piece piece) { ready_.push_back(std::move(piece)); }
  // The reply is complete: no chunk is read after this one's pieces.
  void finish() { finished_ = true; }

  boost::asio::awaitable<std::optional<Piece>> pull() final {
    if (!chunks_) chunks_.emplace(co_await open_());
    while (true) {
      if (next_ < ready_.size()) co_return std::move(ready_[next_++]);
      ready_.clear();
      next_ = 0;
      if (finished_) break;
      std::optional<std::string> chunk = co_await chunks_->next_chunk();
      if (!chunk) break;
      parse_chunk(*chunk);
    }
    on_end();
    co_return std::nullopt;
  }
  void release() final {
    if (chunks_) chunks_->close();
  }

 private:
  Open open_;
  std::optional<ChunkReader> chunks_;
  std::vector<Piece> ready_;
  std::size_t next_ = 0;
  bool finished_ = false;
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

// The text of a reply's body as it arrives (Utf8Pieces), the request sent
// at the first piece.
class BodyTextStream final : public RequestStream<std::string> {
 public:
  explicit BodyTextStream(OpenResponse open) : open_(std::move(open)) {}

 protected:
  boost::asio::awaitable<std::optional<std::string>> pull() override {
    if (!texts_) texts_.emplace(co_await open_());
    co_return co_await texts_->next_text();
  }
  void release() override {
    if (texts_) texts_->close();
  }

 private:
  OpenResponse open_;
  std::optional<Utf8Pieces> texts_;
};

// A transport that POSTs a request's JSON body to a path of its server and
// reads the reply: the whole body for `complete`, the body's text as it
// arrives for `stream_complete`, the back-end's own stream of deltas for
// `stream_chat`. Streams send their request when they are first read.
class JsonPostTransport : public ModelTransport, public std::enable_shared_from_this<JsonPostTransport> {
 public:
  struct Paths {
    std::string complete;
    std::string stream_complete;
    std::string stream_chat;
  };

  boost::asio::awaitable<std::string> complete(ModelRequest request) final;
  TextStreamPtr stream_complete(ModelRequest request) final;
  ChatStreamPtr stream_chat(ModelRequest request) final;

 protected:
  explicit JsonPostTransport(Paths paths) : paths_(std::move(paths)) {}
  // Sends `body` to `path`; a reply the server refused fails here.
  virtual boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post(std::string path,
                                                                             std::string body) const = 0;
  // The text of the request's body; `streamed` for the two streams.
  virtual std::string body_of(const ModelRequest& request, bool streamed) const;
  // The deltas of a streamed chat reply, read from the response `open` gives.
  virtual ChatStreamPtr chat_stream(OpenResponse open) const = 0;

 private:
  OpenResponse opener(const std::string& path, const ModelRequest& request);
  Paths paths_;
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
