#pragma once
// A streamed reply that calls tools sends each call in pieces: the first
// piece of a call carries its index, id and name, later pieces of the same
// index carry fragments of the JSON arguments, and a reply may call several
// tools at once under further indices. This joins the pieces of one reply
// into whole calls. The pieces come from a model server and are not trusted:
// a reply calling too many tools or writing endless arguments fails the
// stream with a message rather than growing without bound.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/chat.h"
#include "libs/llm/llm.h"

namespace tavrel {

class ToolCallAssembler {
 public:
  static constexpr std::size_t kMaxCalls = 64;
  static constexpr std::size_t kMaxArgumentBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxNameBytes = 256;

  // Takes the "tool_calls" pieces of one delta (and its "finish_reason");
  // returns whether the delta held any tool-call piece. Throws APIError for a
  // reply beyond the limits above or a piece that is not an object.
  bool add(const ChatDelta& delta);

  bool empty() const { return calls_.empty(); }
  // The calls in index order. A call the server sent without an id gets
  // "call_<index>", so its result can still be matched to it.
  std::vector<ToolCall> calls() const;
  // The reply's "finish_reason" when one came ("tool_calls", "stop", ...).
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }

 private:
  std::map<std::int64_t, ToolCall> calls_;
  std::optional<std::int64_t> last_index_;
  std::size_t argument_bytes_ = 0;
  std::optional<std::string> finish_reason_;
};

}  // namespace tavrel
