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

// Shorter runs are not worth a copy of their own.
constexpr std::size_t kMinJoinedRun = 16;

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

void StateTextWriter::invalidate(const HistoryNode* node) {
  cache_.erase(node);
  if (!run_) return;
  if (std::find(run_->addresses.begin(), run_->addresses.end(), node) != run_->addresses.end()) run_.reset();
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
    cache_[node.get()] = Entry{node, text};
    kept = true;
  } else {
    cache_.erase(node.get());
  }
  return text;
}

bool StateTextWriter::run_holds(std::size_t i, const HistoryNodePtr& node) const {
  const HistoryNode* n = node.get();
  return n && n == run_->addresses[i] && same_node(run_->nodes[i], node) && !n->active &&
         n->step.get() == run_->steps[i] && n->observation.get() == run_->observations[i] && !running(*n);
}

void StateTextWriter::keep_run(const std::vector<HistoryNodePtr>& timeline, std::size_t length,
                               const std::vector<std::shared_ptr<const std::string>>& texts) {
  Run run;
  run.addresses.reserve(length);
  run.nodes.reserve(length);
  run.steps.reserve(length);
  run.observations.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    run.addresses.push_back(timeline[i].get());
    run.nodes.emplace_back(timeline[i]);
    run.steps.push_back(timeline[i]->step.get());
    run.observations.push_back(timeline[i]->observation.get());
  }
  std::size_t size = 0;
  for (const auto& text : texts) size += text->size() + 2;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += *texts[i];
  }
  run.text = std::make_shared<const std::string>(std::move(joined));
  run_ = std::move(run);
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
      // The joined run, when every node of it still has its text.
      std::size_t start = 0;
      if (run_ && run_->nodes.size() <= timeline.size()) {
        const std::size_t n = run_->nodes.size();
        std::size_t k = 0;
        while (k < n && run_holds(k, timeline[k])) ++k;
        if (k == n) {
          flush();
          result->pieces.push_back(run_->text);
          start = n;
        }
      }
      const std::size_t joined = start;
      // The kept texts of the leading nodes (the joined run's as one), and
      // how many nodes they are.
      std::vector<std::shared_ptr<const std::string>> leading;
      if (joined > 0) leading.push_back(run_->text);
      std::size_t leading_nodes = joined;
      bool in_leading = true;
      // The depth of the outermost running step whose sub-steps follow.
      bool under_running = false;
      std::int64_t running_depth = 0;
      for (std::size_t i = start; i < timeline.size(); ++i) {
        const HistoryNodePtr& node = timeline[i];
        if (i > 0) frame += ", ";
        flush();
        if (under_running && (!node || node->depth <= running_depth)) under_running = false;
        const bool under_running_step = under_running;
        if (!under_running && node && running(*node)) {
          under_running = true;
          running_depth = node->depth;
        }
        bool kept = false;
        auto text = node_text(node, under_running_step, kept);
        in_leading = in_leading && kept;
        if (in_leading) {
          leading.push_back(text);
          ++leading_nodes;
        }
        result->pieces.push_back(std::move(text));
      }
      if (leading_nodes >= kMinJoinedRun && leading_nodes != joined) {
        keep_run(timeline, leading_nodes, leading);
      } else if (leading_nodes < kMinJoinedRun) {
        run_.reset();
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
