/*
 * Turns a FullState into JSON as a list of shared string pieces, so that settled history nodes
 * need not be serialized again. write() walks the declared fields and gathers punctuation and
 * small values in one frame string, which it flushes as a piece whenever a node's text or a block
 * must follow. Node texts come from cache_ and joined runs of them from blocks_, and both are
 * checked against the live nodes before reuse. Those checks see pointers and flags only, so a
 * settled node changed in place must go through invalidate() before the next write.
 */
#include "core/state_text.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "libs/util/text/json_writer.h"
#include "libs/util/text/shared_text.h"

namespace tavrel {

std::size_t StateText::size() const { return joined_size(pieces); }

std::string StateText::str() const { return joined(pieces); }

namespace {

bool type_can_hold_steps(const TypeDesc& type, std::set<const KindInfo*>& seen);

bool kind_holds_steps(const KindInfo& kind, std::set<const KindInfo*>& seen) {
  // The set ends recursion through kinds that contain themselves. A kind met again answers false
  // even while its first visit is unfinished, so an inner answer can be incomplete and only the
  // outermost one is fit to be stored.
  if (!seen.insert(&kind).second) return false;
  for (const FieldInfo& f : kind.fields)
    if (type_can_hold_steps(f.type, seen)) return true;
  return false;
}

bool type_can_hold_steps(const TypeDesc& type, std::set<const KindInfo*>& seen) {
  switch (type.tag) {
    case TypeDesc::Tag::List:
      return type.items && type_can_hold_steps(*type.items, seen);
    case TypeDesc::Tag::Record: {
      // With no declared kind the record could be anything, so the answer is true: that costs a
      // rewrite on each push, while a wrong false would send stale text.
      if (!type.kind) return true;
      const KindInfo& declared = type.kind();
      // A field declared with a step kind, or with a base of it, may hold a step.
      if (declared.is_subkind_of(Step::kind_info()) || Step::kind_info().is_subkind_of(declared)) return true;
      return kind_holds_steps(declared, seen);
    }
    default:
      return false;
  }
}

// A block ends at this many nodes or bytes, whichever comes first.
constexpr std::size_t kBlockNodes = 32;
constexpr std::size_t kBlockBytes = 64 * 1024;

const std::shared_ptr<const std::string>& separator_piece() {
  static const auto piece = std::make_shared<const std::string>(", ");
  return piece;
}

// The very node that was kept: a node made later at the same address has
// another owner, since the kept weak pointer holds the old one's.
bool same_node(const std::weak_ptr<const HistoryNode>& kept, const HistoryNodePtr& node) {
  return !kept.owner_before(node) && !node.owner_before(kept);
}

// A text piece written by a JsonWriter appending to `out`.
template <class F>
void write_with(std::string& out, F&& f) {
  JsonWriter w(out);
  f(w);
}

}  // namespace

bool kind_can_hold_steps(const KindInfo& kind) {
  if (!kind.can_hold_steps) {
    std::set<const KindInfo*> seen;
    kind.can_hold_steps = kind_holds_steps(kind, seen);
  }
  return *kind.can_hold_steps;
}

bool StateTextWriter::reusable(const HistoryNode& node) const {
  if (node.active) return false;
  if (running(node)) return false;
  if (node.step && kind_can_hold_steps(node.step->kind())) return false;
  if (node.observation && kind_can_hold_steps(node.observation->kind())) return false;
  return true;
}

// One match is enough, since the blocks of a write cover separate stretches of the timeline. The
// block's other nodes keep their own cache_ entries, so the next write can join them again without
// serializing them.
void StateTextWriter::invalidate(const HistoryNode* node) {
  cache_.erase(node);
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    const auto& members = it->second.members;
    if (std::any_of(members.begin(), members.end(), [&](const Block::Member& m) { return m.address == node; })) {
      blocks_.erase(it);
      return;
    }
  }
}

std::shared_ptr<const std::string> StateTextWriter::node_text(const HistoryNodePtr& node, bool under_running_step,
                                                              bool& kept) {
  kept = false;
  if (!node) return std::make_shared<const std::string>("null");
  const bool can_reuse = !under_running_step && reusable(*node);
  if (can_reuse) {
    auto it = cache_.find(node.get());
    // The key is a bare address, which a new node may take over once the old one is freed. The old
    // weak pointer then locks to null, so the old text is not taken for the new node's.
    if (it != cache_.end() && it->second.node.lock() == node) {
      kept = true;
      return it->second.text;
    }
  }
  auto text = std::make_shared<const std::string>(node->to_json_text());
  if (can_reuse) {
    cache_[node.get()] = Entry{node, text};
    kept = true;
  } else {
    // The node may change before it settles, and a text left here would then be picked up as
    // current.
    cache_.erase(node.get());
  }
  return text;
}

bool StateTextWriter::block_holds(const Block& block, const std::vector<HistoryNodePtr>& timeline,
                                  std::size_t start) const {
  // A shortened history fails here: a block of 32 at index 64 needs a timeline of at least 96
  // nodes.
  if (start + block.members.size() > timeline.size()) return false;
  for (std::size_t j = 0; j < block.members.size(); ++j) {
    const Block::Member& m = block.members[j];
    const HistoryNodePtr& node = timeline[start + j];
    const HistoryNode* n = node.get();
    if (!n || n != m.address || !same_node(m.node, node) || n->active || n->step.get() != m.step ||
        n->observation.get() != m.observation || running(*n))
      return false;
  }
  return true;
}

StateTextWriter::Block StateTextWriter::make_block(const std::vector<HistoryNodePtr>& timeline, std::size_t start,
                                                   const std::vector<std::shared_ptr<const std::string>>& texts) {
  Block block;
  block.members.reserve(texts.size());
  for (std::size_t j = 0; j < texts.size(); ++j) {
    const HistoryNodePtr& node = timeline[start + j];
    block.members.push_back({node.get(), node, node->step.get(), node->observation.get()});
  }
  if (texts.size() == 1 && start == 0) {
    block.text = texts.front();
    return block;
  }
  std::size_t size = 0;
  // Two bytes per text for the separator. Texts of 10 and 20 bytes at index 5 need exactly 34; at
  // index 0 the first separator is left out and 32 are used.
  for (const auto& text : texts) size += text->size() + 2;
  std::string joined;
  joined.reserve(size);
  for (std::size_t j = 0; j < texts.size(); ++j) {
    if (j > 0 || start > 0) joined += ", ";
    joined += *texts[j];
  }
  block.text = std::make_shared<const std::string>(std::move(joined));
  return block;
}

StateTextPtr StateTextWriter::write(const FullState& state) {
  auto result = std::make_shared<StateText>();
  std::string frame;
  auto flush = [&] {
    if (frame == ", ") {
      result->pieces.push_back(separator_piece());
    } else if (!frame.empty()) {
      result->pieces.push_back(std::make_shared<const std::string>(std::move(frame)));
    }
    frame.clear();
  };

  frame += '{';
  bool first = true;
  for (const FieldInfo& f : FullState::kind_info().fields) {
    if (!first) frame += ", ";
    first = false;
    frame += f.json_key;
    if (f.name != "history" || !state.history) {
      write_with(frame, [&](JsonWriter& w) { f.write(state, w, f); });
      continue;
    }
    const History& history = *state.history;
    frame += '{';
    bool first_member = true;
    for (const FieldInfo& hf : History::kind_info().fields) {
      if (!first_member) frame += ", ";
      first_member = false;
      frame += hf.json_key;
      if (hf.name != "timeline") {
        write_with(frame, [&](JsonWriter& w) { hf.write(history, w, hf); });
        continue;
      }
      frame += '[';
      const auto& timeline = history.timeline;
      // Collects the blocks still in use and the new ones; the swap after the loop drops the rest.
      std::unordered_map<std::size_t, Block> blocks;
      // Kept texts since the last block, to join into the next one.
      std::vector<std::shared_ptr<const std::string>> pending;
      std::size_t pending_start = 0, pending_bytes = 0;
      // The depth of the outermost running step whose sub-steps follow.
      bool under_running = false;
      std::int64_t running_depth = 0;
      for (std::size_t i = 0; i < timeline.size();) {
        // Below a running step no block is reused, because that step may change its sub-steps in
        // place without the pointers showing it.
        if (!under_running) {
          auto block = blocks_.find(i);
          if (block != blocks_.end() && block_holds(block->second, timeline, i)) {
            flush();
            // It begins with the separator after the node before it.
            result->pieces.push_back(block->second.text);
            i += block->second.members.size();
            // Taken out, not moved from: a push that fails halfway leaves no
            // empty block behind.
            blocks.insert(blocks_.extract(block));
            // A block joins neighbours only, and texts from before this one do not adjoin those
            // after it.
            pending.clear();
            pending_bytes = 0;
            continue;
          }
        }
        if (i > 0) frame += ", ";
        flush();
        const HistoryNodePtr& node = timeline[i];
        // With a running step at depth 1, nodes at depth 2 or more count as its sub-steps until
        // one at depth 1 or less appears. This test comes before the next one so that the node
        // ending one stretch can open another.
        if (under_running && (!node || node->depth <= running_depth)) under_running = false;
        const bool under_running_step = under_running;
        if (!under_running && node && running(*node)) {
          under_running = true;
          running_depth = node->depth;
        }
        bool kept = false;
        auto text = node_text(node, under_running_step, kept);
        if (kept) {
          if (pending.empty()) pending_start = i;
          pending.push_back(text);
          pending_bytes += text->size();
          if (pending.size() == kBlockNodes || pending_bytes >= kBlockBytes) {
            // The new block serves from the next push on; this push still sends its nodes singly.
            // With 70 small settled nodes, blocks form at 0 and 32 and the last six stay separate.
            blocks.emplace(pending_start, make_block(timeline, pending_start, pending));
            pending.clear();
            pending_bytes = 0;
          }
        } else {
          pending.clear();
          pending_bytes = 0;
        }
        result->pieces.push_back(std::move(text));
        ++i;
      }
      blocks_.swap(blocks);
      frame += ']';
    }
    frame += '}';
  }
  frame += '}';
  flush();

  // Forget nodes that left the history, now and then.
  const std::size_t nodes = state.history ? state.history->timeline.size() : 0;
  // The slack keeps this scan rare: with 100 nodes it waits for more than 264 entries. Without a
  // history every entry goes once there are over 64.
  if (cache_.size() > 2 * nodes + 64) {
    std::unordered_map<const HistoryNode*, Entry> kept;
    if (state.history)
      for (const HistoryNodePtr& node : state.history->timeline) {
        auto it = cache_.find(node.get());
        if (it != cache_.end()) kept.insert(*it);
      }
    cache_.swap(kept);
  }
  return result;
}

}  // namespace tavrel
