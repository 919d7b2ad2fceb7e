#include "libs/util/tool_calls/tool_call_stream.h"

#include <algorithm>

namespace tavrel::tool_calls {
namespace {

constexpr std::string_view kStreamOpen = "<tool_call";
constexpr std::string_view kStreamClose = "</tool_call>";

// Where a suffix of `s` begins that is a proper prefix of `tag`; npos if none.
std::size_t partial_tag_start(std::string_view s, std::string_view tag) {
  const std::size_t from = s.size() > tag.size() ? s.size() - tag.size() + 1 : 0;
  for (std::size_t i = from; i < s.size(); ++i)
    if (tag.substr(0, s.size() - i) == s.substr(i)) return i;
  return std::string_view::npos;
}

}  // namespace

std::string ToolCallStreamFilter::feed(std::string_view piece) {
  held_ += piece;
  std::string shown;
  while (true) {
    if (in_call_) {
      const auto close = held_.find(kStreamClose);
      const auto reopen = held_.find(kStreamOpen);
      if (close != std::string::npos && (reopen == std::string::npos || close < reopen)) {
        held_.erase(0, close + kStreamClose.size());
        in_call_ = false;
        continue;
      }
      if (reopen != std::string::npos) {  // a call without its closing tag, then the next
        ++calls_;
        held_.erase(0, reopen + kStreamOpen.size());
        continue;
      }
      const auto keep = partial_tag_start(held_, kStreamClose);
      const auto keep_open = partial_tag_start(held_, kStreamOpen);
      const auto from = std::min(keep, keep_open);
      held_.erase(0, from == std::string::npos ? held_.size() : from);
      return shown;
    }
    const auto open = held_.find(kStreamOpen);
    if (open != std::string::npos) {
      const std::size_t next = open + kStreamOpen.size();
      if (next == held_.size()) {  // "<tool_call" or "<tool_calls": the next piece tells
        shown += held_.substr(0, open);
        held_.erase(0, open);
        return shown;
      }
      const char c = held_[next];
      if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {  // another tag
        shown += held_.substr(0, next);
        held_.erase(0, next);
        continue;
      }
      shown += held_.substr(0, open);
      held_.erase(0, open + kStreamOpen.size());
      in_call_ = true;
      ++calls_;
      continue;
    }
    const auto partial = partial_tag_start(held_, kStreamOpen);
    if (partial == std::string::npos) {
      shown += held_;
      held_.clear();
    } else {
      shown += held_.substr(0, partial);
      held_.erase(0, partial);
    }
    return shown;
  }
}

std::string ToolCallStreamFilter::finish() {
  std::string rest = in_call_ ? std::string() : std::move(held_);
  held_.clear();
  in_call_ = false;
  return rest;
}

}  // namespace tavrel::tool_calls
