#include "core/state_text.h"

#include <cstdint>
#include <optional>
#include <set>

#include "libs/util/text/json_writer.h"
#include "libs/util/text/shared_text.h"

namespace tavrel {

std::size_t StateText::size() const { return joined_size(pieces); }

std::string StateText::str() const { return joined(pieces); }

namespace {

bool type_can_hold_steps(const TypeDesc& type, std::set<const KindInfo*>& seen);

bool kind_holds_steps(const KindInfo& kind, std::set<const KindInfo*>& seen) {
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

std::shared_ptr<const std::string> StateTextWriter::node_text(const HistoryNodePtr& node,
                                                              bool under_running_step) {
  if (!node) return std::make_shared<const std::string>("null");
  const bool can_reuse = !under_running_step && reusable(*node);
  if (can_reuse) {
    auto it = cache_.find(node.get());
    if (it != cache_.end() && it->second.node.lock() == node) return it->second.text;
  }
  auto text = std::make_shared<const std::string>(node->to_json_text());
  if (can_reuse) cache_[node.get()] = Entry{node, text};
  else cache_.erase(node.get());
  return text;
}

StateTextPtr StateTextWriter::write(const FullState& state) {
  auto result = std::make_shared<StateText>();
  std::string frame;
  auto flush = [&] {
    if (!frame.empty()) result->pieces.push_back(std::make_shared<const std::string>(std::move(frame)));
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
      bool first_node = true;
      // The depth of the outermost running step whose sub-steps follow.
      std::optional<std::int64_t> running_depth;
      for (const HistoryNodePtr& node : history.timeline) {
        if (!first_node) frame += ", ";
        first_node = false;
        flush();
        if (running_depth && (!node || node->depth <= *running_depth)) running_depth.reset();
        const bool under_running_step = running_depth.has_value();
        if (!running_depth && node && running(*node)) running_depth = node->depth;
        result->pieces.push_back(node_text(node, under_running_step));
      }
      frame += ']';
    }
    frame += '}';
  }
  frame += '}';
  flush();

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
