#include "libs/util/tool_calls/tool_call_stream.h"

#include <algorithm>

namespace tavrel::tool_calls {
namespace {

constexpr std::string_view kStreamOpen = "<tool_call";
constexpr std::string_view kStreamClose = "</tool_call>";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a suffix of `s` begins that is a proper prefix of `tag`; npos if none.
std::size_t partial_tag_start(std::string_view s, std::string_view tag) {
  const std::size_t from = s.size() > tag.size() ? s.size() - tag.size() + 1 : 0;
  for (std::size_t i = from; i < s.size(); ++i)
    if (tag.substr(0, s.size() - i) == s.substr(i)) return i;
  return std::string_view::npos;
}

// Whether `line` (without its LF) is, or may still become, a fence opening
// such as "```xml": backticks, then a word, then blanks.
bool fence_line(std::string_view line, bool complete) {
  std::size_t ticks = 0;
  while (ticks < line.size() && line[ticks] == '`') ++ticks;
  if (ticks < 3) return !complete && ticks == line.size() && ticks > 0;
  for (std::size_t i = ticks; i < line.size(); ++i)
    if (line[i] == '`') return false;
  std::size_t i = ticks;
  while (i < line.size() && !blank(line[i])) ++i;
  while (i < line.size() && blank(line[i])) ++i;
  return i == line.size();
}

// Where the text's last fence line begins when nothing but blanks follow it
// (a model fencing its tool call): held until what follows shows whether it
// fences a call. npos when there is none.
std::size_t trailing_fence_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && blank(s[end - 1]) && s[end - 1] != '\n') --end;
  bool complete = false;
  if (end > 0 && s[end - 1] == '\n') {  // blanks after the fence line run onto further lines
    while (end > 0 && blank(s[end - 1])) --end;
    complete = true;
  }
  const std::size_t start = s.rfind('\n', end == 0 ? 0 : end - 1);
  const std::size_t line_start = (start == std::string_view::npos || end == 0) ? 0 : start + 1;
  if (line_start >= end && !(line_start == 0 && end == 0)) return std::string_view::npos;
  if (end == 0) return std::string_view::npos;
  return fence_line(s.substr(line_start, end - line_start), complete || end < s.size()) ? line_start
                                                                                        : std::string_view::npos;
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
        after_call_ = true;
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
    if (after_call_) {  // the fence closing a fenced call goes with it
      std::size_t i = 0;
      while (i < held_.size() && blank(held_[i])) ++i;
      std::size_t j = i;
      while (j < held_.size() && held_[j] == '`') ++j;
      if (j == held_.size() && j - i < 3) return shown;  // too early to tell
      if (j - i >= 3) {
        std::size_t k = j;
        while (k < held_.size() && (held_[k] == ' ' || held_[k] == '\t' || held_[k] == '\r')) ++k;
        if (k == held_.size()) return shown;
        if (held_[k] == '\n') held_.erase(0, k + 1);
      }
      after_call_ = false;
      continue;
    }
    const auto open = held_.find(kStreamOpen);
    if (open != std::string::npos) {
      const std::size_t next = open + kStreamOpen.size();
      if (next == held_.size()) {  // "<tool_call" or "<tool_calls": the next piece tells
        const std::string_view before(held_.data(), open);
        const std::size_t fence = trailing_fence_start(before);
        const std::size_t upto = fence == std::string::npos ? open : fence;
        shown += held_.substr(0, upto);
        held_.erase(0, upto);
        return shown;
      }
      const char c = held_[next];
      if (c != '>' && !blank(c)) {  // another tag
        shown += held_.substr(0, next);
        held_.erase(0, next);
        continue;
      }
      const std::string_view before(held_.data(), open);
      const std::size_t fence = trailing_fence_start(before);
      shown += held_.substr(0, fence == std::string::npos ? open : fence);
      held_.erase(0, next);
      in_call_ = true;
      ++calls_;
      continue;
    }
    std::size_t hold = partial_tag_start(held_, kStreamOpen);
    const std::string_view upto(held_.data(), hold == std::string::npos ? held_.size() : hold);
    const std::size_t fence = trailing_fence_start(upto);
    if (fence != std::string::npos) hold = fence;
    if (hold == std::string::npos) {
      shown += held_;
      held_.clear();
    } else {
      shown += held_.substr(0, hold);
      held_.erase(0, hold);
    }
    return shown;
  }
}

std::string ToolCallStreamFilter::finish() {
  std::string rest = in_call_ ? std::string() : std::move(held_);
  if (after_call_) {  // a lone closing fence after the last call
    std::size_t i = 0;
    while (i < rest.size() && (blank(rest[i]) || rest[i] == '`')) ++i;
    if (i == rest.size()) rest.clear();
  }
  held_.clear();
  in_call_ = false;
  after_call_ = false;
  return rest;
}

}  // namespace tavrel::tool_calls
