#pragma once
// A message's text as consecutive parts that are shared, not copied: a
// pushed state is mostly the kept texts of its history nodes, so it can
// leave without ever being joined into one string.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::server {

struct MessageParts {
  std::vector<std::shared_ptr<const std::string>> parts;

  MessageParts() = default;
  explicit MessageParts(std::string text) { parts.push_back(std::make_shared<const std::string>(std::move(text))); }

  std::size_t size() const;
  std::string str() const;
};

// The spans to hand to one gathering write, in order. Parts of at least
// `large` bytes are referred to where they are; runs of smaller ones are
// copied into `staging` (cleared first, its capacity kept), since a system
// call takes a bounded number of spans and most parts are short. The spans
// point into `message` and `staging`, which must outlive them unchanged.
std::vector<std::string_view> gather(const MessageParts& message, std::string& staging,
                                     std::size_t large = 2048);

}  // namespace tavrel::server
