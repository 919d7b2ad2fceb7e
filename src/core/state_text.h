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
//
// The kept texts of the leading run of such nodes are also kept joined, as
// one piece: while a step streams below a long history, a push then costs a
// glance at each node rather than a piece (and a copy into the socket's
// staging) per node.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  void invalidate(const HistoryNode* node);
  void clear() {
    cache_.clear();
    run_.reset();
  }

 private:
  struct Entry {
    std::weak_ptr<const HistoryNode> node;
    std::shared_ptr<const std::string> text;
  };
  // The leading nodes' texts joined with ", ", and what each node was when
  // they were: a node still at its place, of the same step and observation,
  // neither running nor active nor changed since, still has that text.
  struct Run {
    std::vector<const HistoryNode*> addresses;
    std::vector<std::weak_ptr<const HistoryNode>> nodes;
    std::vector<const void*> steps;
    std::vector<const void*> observations;
    std::shared_ptr<const std::string> text;
  };
  // `kept`: the text is kept for later pushes.
  std::shared_ptr<const std::string> node_text(const HistoryNodePtr& node, bool under_running_step, bool& kept);
  bool reusable(const HistoryNode& node) const;
  bool running(const HistoryNode& node) const { return running_ && running_(node); }
  bool run_holds(std::size_t i, const HistoryNodePtr& node) const;
  void keep_run(const std::vector<HistoryNodePtr>& timeline, std::size_t length,
                const std::vector<std::shared_ptr<const std::string>>& texts);

  RunningTest running_;
  std::unordered_map<const HistoryNode*, Entry> cache_;
  std::optional<Run> run_;
};

// Whether records of this kind can hold a step (directly or nested), so
// that a change of that step changes their JSON form.
bool kind_can_hold_steps(const KindInfo& kind);

}  // namespace tavrel
