#pragma once
// While a reply streams, the text before a tool call is shown at once and the
// call itself is held back (the agent shows it as a call of its own once the
// reply is read). A piece may end inside "<tool_call": the few characters
// that could begin the tag wait for the next piece. Only what could still be
// a closing tag is kept of a call, so a long call costs no memory here (the
// caller keeps the whole reply for parse_tool_calls). A code fence the model
// wrapped around a call (```xml before it, ``` after it) goes with the call,
// as in parse_tool_calls' text: a fence line at the end of the text shown so
// far waits until what follows it is known.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::tool_calls {

class ToolCallStreamFilter {
 public:
  // The text of `piece` (with what was held before) that can be shown now.
  std::string feed(std::string_view piece);
  // The end of the reply: what was held back and is no call after all.
  std::string finish();
  // Calls begun so far.
  std::size_t calls_seen() const { return calls_; }

 private:
  std::string held_;
  bool in_call_ = false;
  bool after_call_ = false;  // a call just closed: a fence closing it is dropped
  std::size_t calls_ = 0;
};

}  // namespace tavrel::tool_calls
