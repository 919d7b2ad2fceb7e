/*
 * Turns a message's shared parts into the spans of one write, copying runs of short parts into a
 * staging string and pointing at long ones in place. A first pass fills the string and records
 * offsets, and a second makes the views from them.
 */
#include "server/message_parts.h"

#include "libs/util/text/shared_text.h"

namespace tavrel::server {

std::size_t MessageParts::size() const { return joined_size(parts); }

std::string MessageParts::str() const { return joined(parts); }

std::vector<std::string_view> gather(const MessageParts& message, std::string& staging, std::size_t large) {
  // The copies go in first, with the room reserved, so that no span into
  // `staging` moves afterwards.
  std::size_t small = 0;
  for (const auto& part : message.parts)
    if (part->size() < large) small += part->size();
  staging.clear();
  staging.reserve(small);

  struct Span {
    bool staged;
    std::size_t offset;  // into staging when staged
    std::size_t size;
    const std::string* part;
  };
  std::vector<Span> spans;
  for (const auto& part : message.parts) {
    if (part->empty()) continue;
    if (part->size() >= large) {
      spans.push_back({false, 0, part->size(), part.get()});
      continue;
    }
    // Staged bytes lie back to back, so a run only lengthens its span: with `large` 2048, parts of
    // 10, 20, 3000 and 5 bytes give spans of 30, 3000 and 5.
    if (!spans.empty() && spans.back().staged) {
      spans.back().size += part->size();
    } else {
      spans.push_back({true, staging.size(), part->size(), nullptr});
    }
    staging += *part;
  }
  std::vector<std::string_view> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    out.push_back(s.staged ? std::string_view(staging).substr(s.offset, s.size) : std::string_view(*s.part));
  }
  return out;
}

}  // namespace tavrel::server
