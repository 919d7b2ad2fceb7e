/*
 * Provides the shared plumbing for back-ends that POST JSON: it builds the request, opens the
 * reply and cuts the body into pieces. A streamed request is wrapped in an opener that posts when
 * called, while complete posts at once and reads the whole body. Both readers and read_body go
 * through next_body_piece, so a broken body gives the same error everywhere. ChunkReader returns
 * whole HTTP chunks and Utf8Pieces returns text that never ends inside a character.
 */
#include "libs/llm/request_stream.h"

#include <cstdio>

#include "libs/llm/errors.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/text/text.h"

namespace tavrel {

// The unnamed flag tells a streamed request (true, from opener) from a plain one (false, from
// complete); this body is the same for both.
std::string JsonPostTransport::body_of(const ModelRequest& request, bool) const {
  return to_json_text(request.body());
}

OpenResponse JsonPostTransport::opener(const std::string& path, const ModelRequest& request) {
  // The body is built now, so the request need not outlive this call, and `self` keeps the
  // transport alive until the opener is gone.
  return [self = shared_from_this(), path, body = body_of(request, true)]() { return self->post(path, body); };
}

boost::asio::awaitable<std::string> JsonPostTransport::complete(ModelRequest request) {
  auto response = co_await post(paths_.complete, body_of(request, false));
  co_return co_await read_body(*response);
}

TextStreamPtr JsonPostTransport::stream_complete(ModelRequest request) {
  return std::make_unique<BodyTextStream>(opener(paths_.stream_complete, request));
}

ChatStreamPtr JsonPostTransport::stream_chat(ModelRequest request) {
  return chat_stream(opener(paths_.stream_chat, request));
}

boost::asio::awaitable<std::optional<http::BodyPiece>> next_body_piece(http::ResponseStream& response) {
  try {
    co_return co_await response.next_piece();
  } catch (const http::TimeoutError&) {
    // Time-outs keep their own kind, so callers can tell them from a body that broke off, which
    // becomes a PayloadError below.
    throw;
  } catch (const http::HttpError& e) {
    throw PayloadError(e.what());
  }
}

boost::asio::awaitable<std::string> read_body(http::ResponseStream& response) {
  std::string body;
  while (auto piece = co_await next_body_piece(response)) body += piece->data;
  co_return body;
}

// Joins pieces until one is marked as ending its chunk: "ab" and then "cd" with the mark give
// "abcd". If the body ends without a mark, what was gathered is returned first and the end is
// reported by the next call.
boost::asio::awaitable<std::optional<std::string>> ChunkReader::next_chunk() {
  while (response_) {
    auto piece = co_await next_body_piece(*response_);
    if (!piece) {
      response_.reset();
      if (gathered_.empty()) co_return std::nullopt;
      co_return std::exchange(gathered_, std::string());
    }
    if (gathered_.empty()) {
      gathered_ = std::move(piece->data);
    } else {
      gathered_ += piece->data;
    }
    // std::exchange leaves gathered_ empty for the next chunk, which a plain move would not
    // promise.
    if (piece->ends_chunk) co_return std::exchange(gathered_, std::string());
  }
  co_return std::nullopt;
}

namespace {

// How many bytes at the end of `s` begin a UTF-8 sequence that is not yet complete.
std::size_t incomplete_tail(std::string_view s) {
  std::size_t n = s.size();
  // Three bytes back is enough, as a UTF-8 sequence has at most four and a complete one needs no
  // carrying.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // For a text ending in E2 82, the lead byte E2 is found at back = 2 and needs 3 bytes, so 2
    // are held back. After E2 82 AC, back is 3 and nothing is held.
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> Utf8Pieces::next_text() {
  while (response_) {
    auto piece = co_await next_body_piece(*response_);
    if (!piece) {
      response_.reset();
      // Bytes still carried at the end can never be completed, so the reply was cut inside a
      // character.
      if (!carry_.empty())
        throw std::runtime_error("The reply ended inside a UTF-8 character: " + shown_bytes(carry_));
      co_return std::nullopt;
    }
    std::string text = carry_.empty() ? std::move(piece->data) : carry_ + piece->data;
    std::size_t tail = incomplete_tail(text);
    // Copied before the resize below cuts these bytes off the text.
    carry_.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    if (!is_valid_utf8(text)) throw std::runtime_error("A piece of the reply is not UTF-8 text: " + shown_bytes(text));
    // A piece may hold only the start of a character; the loop then reads on instead of returning
    // an empty string.
    if (!text.empty()) co_return text;
  }
  co_return std::nullopt;
}

// Makes bytes printable for error messages: the letter a, a newline and the byte FF come out as
// b'a\n\xff'. The limit counts input bytes, so the result can be longer than 2000 characters.
std::string shown_bytes(std::string_view bytes) {
  constexpr std::size_t kMax = 2000;
  std::string out = "b'";
  for (std::size_t i = 0; i < bytes.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the closing null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += '\'';
  if (bytes.size() > kMax) out += "...";
  return out;
}

}  // namespace tavrel
