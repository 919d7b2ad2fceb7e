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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/full_state.h"

namespace tavrel {

// What changed from one written state to the next, for panels that take
// changes rather than whole states: the texts of the nodes that changed, by
// timeline index; where the timeline now ends when it got shorter (or was
// replaced); and the texts of the other fields that changed, by key
// ("current_index" stands for the history's current index). Applied in that
// order (cut, then set), it turns the state of version `base` into that of
// `version`.
struct StatePatch {
  std::uint64_t version = 0;
  std::uint64_t base = 0;
  std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> nodes;  // by index, ascending
  std::optional<std::size_t> removed_from;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> fields;

  bool empty() const { return nodes.empty() && !removed_from && fields.empty(); }
  // Folds `later` (whose base is this one's version) into this one.
  void merge(const StatePatch& later);
  // The data of a state_patch message, as pieces to send one after another
  // (the nodes' texts are shared, not copied).
  void data_pieces(std::vector<std::shared_ptr<const std::string>>& out) const;
  std::string data_json() const;
};
using StatePatchPtr = std::shared_ptr<const StatePatch>;

struct StateText {
  std::vector<std::shared_ptr<const std::string>> pieces;
  // The writer's count of states written; this one's number.
  std::uint64_t version = 0;
  // From the state written before, when there was one.
  StatePatchPtr patch;
  std::size_t size() const;
  std::string str() const;
};
using StateTextPtr = std::shared_ptr<const StateText>;

class StateTextWriter {
 public:
  // Whether a node's step is running now (its text is never reused).
  using RunningTest = std::function<bool(const HistoryNode&)>;
  // `starts`, when given, counts the steps that began to run: while it
  // stays the same, no node kept in a block can have begun to run, and the
  // blocks' nodes are not asked one by one.
  using StartCount = std::function<std::uint64_t()>;
  explicit StateTextWriter(RunningTest running = {}, StartCount starts = {})
      : running_(std::move(running)), starts_(std::move(starts)), marks_(std::make_shared<Marks>()) {}

  // The same text as state.to_json_text(). With changes tracked, the text
  // carries the patch from the write before (when that one tracked them too).
  StateTextPtr write(const FullState& state);
  // Whether writes work out their patches: only a panel of patches needs them.
  void track_changes(bool on) { track_changes_ = on; }
  // The node's content changed: its text is written afresh next time.
  void invalidate(const HistoryNode* node);
  void clear() {
    cache_.clear();
    blocks_.clear();
    written_.clear();
    writing_.clear();
    written_fields_.clear();
    written_history_.reset();
    written_size_ = 0;
  }

 private:
  // The nodes a script changed (through Record::set) since the last write:
  // a node written is watched, with its step and observation, so that a
  // kept text is dropped without a look at every node.
  struct Marks : ChangeMarks {
    std::vector<const void*> nodes;
    void marked(const void* owner) override { nodes.push_back(owner); }
  };
  void watch(const HistoryNode& node);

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
  bool block_holds(const Block& block, const std::vector<HistoryNodePtr>& timeline, std::size_t start,
                   bool ask_running) const;
  static Block make_block(const std::vector<HistoryNodePtr>& timeline, std::size_t start,
                          const std::vector<std::shared_ptr<const std::string>>& texts);

  RunningTest running_;
  StartCount starts_;
  std::optional<std::uint64_t> starts_seen_;
  std::shared_ptr<Marks> marks_;
  std::unordered_map<const HistoryNode*, Entry> cache_;
  // What the last write held, to tell the next one's changes: the texts of
  // the nodes written one by one, by index (the nodes of a block that still
  // holds are unchanged), the other fields' texts, which history it was and
  // how long its timeline.
  std::uint64_t version_ = 0;
  bool track_changes_ = false;
  bool tracked_last_ = false;
  // (index, text), ascending; two vectors swapped, so that a write allocates nothing.
  std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> written_, writing_;
  std::vector<std::shared_ptr<const std::string>> written_fields_;
  std::weak_ptr<const History> written_history_;
  std::size_t written_size_ = 0;
  // By the timeline index of their first node.
  std::unordered_map<std::size_t, Block> blocks_;
};

// Whether records of this kind can hold a step (directly or nested), so
// that a change of that step changes their JSON form.
bool kind_can_hold_steps(const KindInfo& kind);

}  // namespace tavrel
