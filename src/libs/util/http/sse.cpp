/*
 * Turns the bytes of a streamed response into events. Body pieces are cut into lines, each line
 * sets a field of the event being built, and an empty line hands that event over and starts the
 * next. The stream class pulls pieces from the response only when no decoded event is waiting.
 */
#include "libs/util/http/sse.h"

#include <cstring>

namespace tavrel::http {

// A line wholly inside the piece is passed on without copying; only one begun in an earlier piece
// is put together in partial_. With "data: a\r" and then "\n\n", the first "\n" is skipped as the
// rest of "\r\n" and the second ends the event.
void SseDecoder::feed(std::string_view piece, std::vector<SseEvent>& out) {
  std::size_t pos = 0;
  if (after_cr_) {
    after_cr_ = false;
    if (!piece.empty() && piece.front() == '\n') pos = 1;
  }
  while (pos < piece.size()) {
    const char* start = piece.data() + pos;
    std::size_t left = piece.size() - pos;
    // Lines usually end in "\n"; look for "\r" only up to it.
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    std::size_t span = lf ? static_cast<std::size_t>(lf - start) : left;
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', span));
    const char* end = cr ? cr : lf;
    if (!end) {
      // Checked before the append, so an overlong tail is never buffered.
      if (partial_.size() + left > max_line_) throw HttpError("An event-stream line exceeds the size limit");
      partial_.append(start, left);
      return;
    }
    std::string_view text(start, static_cast<std::size_t>(end - start));
    if (partial_.empty()) {
      line(text, out);
    } else {
      partial_.append(text);
      line(partial_, out);
      partial_.clear();
    }
    pos += text.size() + 1;
    if (*end == '\r') {
      if (pos < piece.size()) {
        if (piece[pos] == '\n') ++pos;
      } else {
        after_cr_ = true;
      }
    }
  }
}

// A body ending in "data: x" without a line end still gives its event: the tail is decoded as a
// line, then an empty line completes it.
void SseDecoder::finish(std::vector<SseEvent>& out) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, out);
  }
  line({}, out);
}

void SseDecoder::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    if (has_data_) out.push_back(std::move(current_));
    // Reset even when nothing was given out, so the name or id of an event without data does not
    // leak into the next one.
    current_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;  // a comment, such as a keep-alive
  std::size_t colon = text.find(':');
  // Without a colon the whole line is the field name and its value is empty.
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag and not the text, because an empty first data line counts: "data:" then
    // "data: x" gives "\nx".
    if (has_data_) current_.data += '\n';
    if (current_.data.size() + value.size() > max_line_) throw HttpError("An event exceeds the size limit");
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      current_.id.assign(value);
      last_id_.assign(value);
    }
  } else if (field == "retry") {
    // Digits only, as the format says; anything else is ignored.
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ms_ = std::stoll(std::string(value));
  }
}

// Loops because one piece may complete no event or several; ready_ is emptied only after all its
// events were handed out.
boost::asio::awaitable<std::optional<SseEvent>> SseStream::next() {
  while (true) {
    if (next_ready_ < ready_.size()) co_return std::move(ready_[next_ready_++]);
    ready_.clear();
    next_ready_ = 0;
    if (ended_ || !response_) co_return std::nullopt;
    auto piece = co_await response_->next_piece();
    if (!response_) co_return std::nullopt;  // closed while waiting
    if (piece) {
      decoder_.feed(piece->data, ready_);
    } else {
      // Goes round again instead of returning, since finishing may have produced a last event.
      decoder_.finish(ready_);
      ended_ = true;
    }
  }
}

}  // namespace tavrel::http
