#include "core/state_text.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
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

template <class T, class U>
bool same_owner(const std::weak_ptr<T>& kept, const std::shared_ptr<U>& now) {
  return !kept.owner_before(now) && !now.owner_before(kept);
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

void StatePatch::merge(const StatePatch& later) {
  std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> merged;
  merged.reserve(nodes.size() + later.nodes.size());
  auto a = nodes.begin();
  auto b = later.nodes.begin();
  const std::size_t cut = later.removed_from.value_or(SIZE_MAX);
  while (a != nodes.end() || b != later.nodes.end()) {
    if (b == later.nodes.end() || (a != nodes.end() && a->first < b->first)) {
      // What the later one cut away is gone, whatever was set there before.
      if (a->first < cut) merged.push_back(std::move(*a));
      ++a;
    } else {
      if (a != nodes.end() && a->first == b->first) ++a;
      merged.push_back(*b++);
    }
  }
  nodes.swap(merged);
  if (later.removed_from) removed_from = std::min(removed_from.value_or(SIZE_MAX), *later.removed_from);
  for (const auto& field : later.fields) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field.first; });
    if (it != fields.end()) {
      it->second = field.second;
    } else {
      fields.push_back(field);
    }
  }
  version = later.version;
}

void StatePatch::data_pieces(std::vector<std::shared_ptr<const std::string>>& out) const {
  std::string frame = "{\"version\": " + std::to_string(version) + ", \"base\": " + std::to_string(base) +
                      ", \"nodes\": {";
  bool first = true;
  for (const auto& [index, text] : nodes) {
    if (!first) frame += ", ";
    first = false;
    frame += '"';
    frame += std::to_string(index);
    frame += "\": ";
    out.push_back(std::make_shared<const std::string>(std::move(frame)));
    frame.clear();
    out.push_back(text);
  }
  frame += '}';
  if (removed_from) frame += ", \"removed_from\": " + std::to_string(*removed_from);
  frame += ", \"fields\": {";
  first = true;
  for (const auto& [key, text] : fields) {
    if (!first) frame += ", ";
    first = false;
    write_with(frame, [&](JsonWriter& w) { w.string(key); });
    frame += ": ";
    frame += *text;
  }
  frame += "}}";
  out.push_back(std::make_shared<const std::string>(std::move(frame)));
}

std::string StatePatch::data_json() const {
  std::vector<std::shared_ptr<const std::string>> pieces;
  data_pieces(pieces);
  return joined(pieces);
}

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

void StateTextWriter::watch(const HistoryNode& node) {
  const std::shared_ptr<ChangeMarks> marks = marks_;
  node.watch(marks, &node);
  if (node.step) node.step->watch(marks, &node);
  if (node.observation) node.observation->watch(marks, &node);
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
    if (it != cache_.end() && it->second.node.lock() == node) {
      kept = true;
      return it->second.text;
    }
  }
  auto text = std::make_shared<const std::string>(node->to_json_text());
  if (can_reuse) {
    // Only a kept text can go stale behind the writer's back.
    watch(*node);
    cache_[node.get()] = Entry{node, text};
    kept = true;
  } else {
    cache_.erase(node.get());
  }
  return text;
}

bool StateTextWriter::block_holds(const Block& block, const std::vector<HistoryNodePtr>& timeline,
                                  std::size_t start, bool ask_running) const {
  if (start + block.members.size() > timeline.size()) return false;
  for (std::size_t j = 0; j < block.members.size(); ++j) {
    const Block::Member& m = block.members[j];
    const HistoryNodePtr& node = timeline[start + j];
    const HistoryNode* n = node.get();
    if (!n || n != m.address || !same_node(m.node, node) || n->active || n->step.get() != m.step ||
        n->observation.get() != m.observation || (ask_running && running(*n)))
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
  if (!marks_->nodes.empty()) {
    std::vector<const void*> marked;
    marked.swap(marks_->nodes);
    for (const void* node : marked) invalidate(static_cast<const HistoryNode*>(node));
  }
  auto result = std::make_shared<StateText>();
  result->version = ++version_;
  const bool tracking = track_changes_;
  // Not made at all for panels of whole states.
  std::shared_ptr<StatePatch> patch = tracking ? std::make_shared<StatePatch>() : nullptr;
  if (patch) {
    patch->version = result->version;
    patch->base = result->version - 1;
  }
  // Another history (the user cleared it): nothing of the last one stays.
  const bool same_history =
      tracking && tracked_last_ && state.history && same_owner(written_history_, state.history);
  if (tracking && !same_history) blocks_.clear();
  std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>>& written = writing_;
  written.clear();
  // The last write's text at the index being written: both go up the timeline.
  auto before = written_.begin();
  std::vector<std::shared_ptr<const std::string>> field_texts;
  // A block's nodes were not running when it was made; only a step begun
  // since can be one of them.
  std::optional<std::uint64_t> starts;
  if (starts_) starts = starts_();
  const bool ask_running = !starts || starts != starts_seen_;
  starts_seen_ = starts;
  std::string frame;
  auto flush = [&] {
    if (frame == ", ") {
      result->pieces.push_back(separator_piece());
    } else if (!frame.empty()) {
      result->pieces.push_back(std::make_shared<const std::string>(std::move(frame)));
    }
    frame.clear();
  };
  // A field other than the timeline: written on its own, so that the next
  // write can tell whether it changed.
  auto field_text = [&](std::string_view key, auto&& write) {
    if (!tracking) {
      write_with(frame, write);
      return;
    }
    std::string text;
    write_with(text, write);
    const std::size_t k = field_texts.size();
    auto piece = k < written_fields_.size() && *written_fields_[k] == text
                     ? written_fields_[k]
                     : std::make_shared<const std::string>(std::move(text));
    if (k >= written_fields_.size() || piece != written_fields_[k]) patch->fields.emplace_back(key, piece);
    field_texts.push_back(piece);
    frame += *piece;
  };

  frame += '{';
  bool first = true;
  for (const FieldInfo& f : FullState::kind_info().fields) {
    if (!first) frame += ", ";
    first = false;
    frame += f.json_key;
    if (f.name != "history" || !state.history) {
      field_text(f.name, [&](JsonWriter& w) { f.write(state, w, f); });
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
        field_text(hf.name, [&](JsonWriter& w) { hf.write(history, w, hf); });
        continue;
      }
      frame += '[';
      const auto& timeline = history.timeline;
      if (!tracking) {
      } else if (!same_history) {
        patch->removed_from = 0;
      } else if (timeline.size() < written_size_) {
        patch->removed_from = timeline.size();
      }
      std::unordered_map<std::size_t, Block> blocks;
      // Kept texts since the last block, to join into the next one.
      std::vector<std::shared_ptr<const std::string>> pending;
      std::size_t pending_start = 0, pending_bytes = 0;
      // The depth of the outermost running step whose sub-steps follow.
      bool under_running = false;
      std::int64_t running_depth = 0;
      for (std::size_t i = 0; i < timeline.size();) {
        if (!under_running) {
          auto block = blocks_.find(i);
          if (block != blocks_.end() && block_holds(block->second, timeline, i, ask_running)) {
            flush();
            // It begins with the separator after the node before it.
            result->pieces.push_back(block->second.text);
            i += block->second.members.size();
            // Taken out, not moved from: a push that fails halfway leaves no
            // empty block behind.
            blocks.insert(blocks_.extract(block));
            pending.clear();
            pending_bytes = 0;
            continue;
          }
        }
        if (i > 0) frame += ", ";
        flush();
        const HistoryNodePtr& node = timeline[i];
        if (under_running && (!node || node->depth <= running_depth)) under_running = false;
        const bool under_running_step = under_running;
        if (!under_running && node && running(*node)) {
          under_running = true;
          running_depth = node->depth;
        }
        bool kept = false;
        auto text = node_text(node, under_running_step, kept);
        // A node written anew may still read as before (a running step that
        // did not change since): only a different text goes in the patch.
        if (tracking) {
          while (before != written_.end() && before->first < i) ++before;
          if (!same_history || before == written_.end() || before->first != i ||
              (before->second != text && *before->second != *text))
            patch->nodes.emplace_back(i, text);
          else
            text = before->second;
          written.emplace_back(i, text);
        }
        if (kept) {
          if (pending.empty()) pending_start = i;
          pending.push_back(text);
          pending_bytes += text->size();
          if (pending.size() == kBlockNodes || pending_bytes >= kBlockBytes) {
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
      written_size_ = timeline.size();
      frame += ']';
    }
    frame += '}';
  }
  frame += '}';
  flush();
  if (tracking && tracked_last_) result->patch = std::move(patch);
  tracked_last_ = tracking;
  written_.swap(written);
  written_fields_.swap(field_texts);
  if (state.history) {
    written_history_ = state.history;
  } else {
    written_history_.reset();
    written_size_ = 0;
  }

  // Forget nodes that left the history, now and then.
  const std::size_t nodes = state.history ? state.history->timeline.size() : 0;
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
