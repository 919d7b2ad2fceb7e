#pragma once
// The JSON text of a session's full state, pushed after every change.
//
// The text of a history node is kept between pushes and written again only
// when the node may have changed: while its step runs or the node is active,
// while a step it is a sub-step of runs (a running step may change the steps
// it ran), after the engine changed it (invalidate), or when its step holds
// other steps (a sequence), whose descriptions change behind its back. The
// result is a list of shared pieces, so a push costs the changed nodes plus
// one pointer per node; str() joins them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/full_state.h"

namespace tavrel {

struct StateText {
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::size_t size() const;
  std::string str() const;
};
using StateTextPtr = std::shared_ptr<const StateText>;

class StateTextWriter {
 public:
  // Whether a node's step is running now (its text is never reused).
  using RunningTest = std::function<bool(const HistoryNode&)>;
  explicit StateTextWriter(RunningTest running = {}) : running_(std::move(running)) {}

  // The same text as state.to_json_text().
  StateTextPtr write(const FullState& state);
  // The node's content changed: its text is written afresh next time.
  void invalidate(const HistoryNode* node) { cache_.erase(node); }
  void clear() { cache_.clear(); }

 private:
  struct Entry {
    std::weak_ptr<const HistoryNode> node;
    std::shared_ptr<const std::string> text;
  };
  std::shared_ptr<const std::string> node_text(const HistoryNodePtr& node, bool under_running_step);
  bool reusable(const HistoryNode& node) const;
  bool running(const HistoryNode& node) const { return running_ && running_(node); }

  RunningTest running_;
  std::unordered_map<const HistoryNode*, Entry> cache_;
};

// Whether records of this kind can hold a step (directly or nested), so
// that a change of that step changes their JSON form.
bool kind_can_hold_steps(const KindInfo& kind);

}  // namespace tavrel
