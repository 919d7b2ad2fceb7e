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
// Consecutive kept texts are also kept joined, in blocks of a few nodes:
// while a step streams below a long history, a push then costs a glance at
// each node and a piece per block, not a piece (and a copy into the socket's
// staging) per node. A block after the first begins with its separator, so
// it is one span of the socket's gathering write, which takes 16 spans a call.
// Blocks stay small, so that a change rewrites little: joining a whole
// 1.5 MB history anew took 5.5 ms here.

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
  void invalidate(const HistoryNode* node);
  void clear() {
    cache_.clear();
    blocks_.clear();
  }

 private:
  struct Entry {
    std::weak_ptr<const HistoryNode> node;
    std::shared_ptr<const std::string> text;
  };
  // Kept texts of consecutive nodes joined with ", " (a block that is not
  // first in the timeline also begins with one), and what each node was
  // when they were: a node still at its place, of the same step and
  // observation, neither running nor active nor changed since, still has
  // that text.
  struct Block {
    struct Member {
      const HistoryNode* address;
      std::weak_ptr<const HistoryNode> node;
      const void* step;
      const void* observation;
    };
    std::vector<Member> members;
    std::shared_ptr<const std::string> text;
  };

  // `kept`: the text is kept for later pushes.
  std::shared_ptr<const std::string> node_text(const HistoryNodePtr& node, bool under_running_step, bool& kept);
  bool reusable(const HistoryNode& node) const;
  bool running(const HistoryNode& node) const { return running_ && running_(node); }
  bool block_holds(const Block& block, const std::vector<HistoryNodePtr>& timeline, std::size_t start) const;
  static Block make_block(const std::vector<HistoryNodePtr>& timeline, std::size_t start,
                          const std::vector<std::shared_ptr<const std::string>>& texts);

  RunningTest running_;
  std::unordered_map<const HistoryNode*, Entry> cache_;
  // By the timeline index of their first node.
  std::unordered_map<std::size_t, Block> blocks_;
};

// Whether records of this kind can hold a step (directly or nested), so
// that a change of that step changes their JSON form.
bool kind_can_hold_steps(const KindInfo& kind);

}  // namespace tavrel
