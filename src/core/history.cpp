/*
 * Keeps a session's steps as one flat timeline, with nesting expressed by each node's depth, and a
 * cursor, current_index, on the node last added or taken. Nodes after the cursor are the future
 * that take_next_step walks through; -1 places the cursor before the first node. Methods that
 * insert or erase must keep the cursor in step with the timeline.
 */
#include "core/history.h"

namespace tavrel {

void HistoryNode::declare_fields(KindBuilder<HistoryNode>& k) {
  k.field(&HistoryNode::step, "step").required();
  k.field(&HistoryNode::observation, "observation").nullable();
  k.field(&HistoryNode::depth, "depth").required();
  k.field(&HistoryNode::deleted, "deleted");
  k.field(&HistoryNode::active, "active");
  k.field(&HistoryNode::logs, "logs").null_as_empty();
  k.field(&HistoryNode::usage, "usage").nullable();
}
TAVREL_DEFINE_KIND(HistoryNode, "core")

std::shared_ptr<HistoryNode> HistoryNode::make(StepPtr step, std::int64_t depth, ObservationPtr observation,
                                               bool active) {
  auto node = std::make_shared<HistoryNode>();
  node->step = std::move(step);
  node->depth = depth;
  node->observation = std::move(observation);
  node->active = active;
  return node;
}

ChatMessages HistoryNode::to_chat_messages() const {
  ChatMessages messages = step->chat_context;
  // Without a description, or when the step manages its own context, only the step's chat_context
  // is given. A description that is present but empty still adds a message, "Ran function <name>".
  if (!step->description || step->manage_own_chat_context) return messages;
  const std::string& text = *step->description;
  messages.emplace_back("assistant", text.empty() ? "Ran function " + step->name : text,
                        "Called function " + step->name, step->kind().name);
  return messages;
}

void History::declare_fields(KindBuilder<History>& k) {
  k.field(&History::timeline, "timeline").required();
  k.field(&History::current_index, "current_index").required();
}
TAVREL_DEFINE_KIND(History, "core")

std::shared_ptr<History> History::from_empty() { return std::make_shared<History>(); }

// Inserts right after the cursor and moves the cursor there; future nodes are kept and shift back
// by one. With four nodes and current_index 1, the new node lands at 2 and the old 2 and 3 become
// 3 and 4. An out-of-range cursor is clamped to the nearest end.
std::int64_t History::add_node(HistoryNodePtr node) {
  std::int64_t at = current_index + 1;
  if (at < 0) at = 0;
  if (at > static_cast<std::int64_t>(timeline.size())) at = static_cast<std::int64_t>(timeline.size());
  timeline.insert(timeline.begin() + at, std::move(node));
  current_index = at;
  return at;
}

HistoryNodePtr History::get_current() const {
  if (current_index < 0 || current_index >= static_cast<std::int64_t>(timeline.size())) return nullptr;
  return timeline[static_cast<std::size_t>(current_index)];
}

// The cast to signed matters: on an empty timeline an unsigned size minus one would wrap around
// instead of giving -1.
bool History::has_future() const { return current_index < static_cast<std::int64_t>(timeline.size()) - 1; }

StepPtr History::take_next_step() {
  // The index may come from a session file: never read outside the timeline.
  if (current_index < -1 || !has_future()) return nullptr;
  ++current_index;
  return timeline[static_cast<std::size_t>(current_index)]->step;
}

// Erases the current node and those after it up to the next one at depth 0. current_index stays,
// so it then names the node that moved up, or one past the end. Depths 0, 1, 1, 0 with the cursor
// at 0 leave just the last node, now current.
void History::remove_current_and_substeps() {
  if (current_index < 0 || current_index >= static_cast<std::int64_t>(timeline.size())) return;
  auto at = timeline.begin() + current_index;
  at = timeline.erase(at);
  while (at != timeline.end() && (*at)->depth > 0) at = timeline.erase(at);
}

// Searches backwards from the cursor, passing over manual edits; null when nothing matches.
HistoryNodePtr History::get_last_at_depth(std::int64_t depth, bool include_current) const {
  std::int64_t i = include_current ? current_index : current_index - 1;
  if (i >= static_cast<std::int64_t>(timeline.size())) i = static_cast<std::int64_t>(timeline.size()) - 1;
  for (; i >= 0; --i) {
    const auto& node = timeline[static_cast<std::size_t>(i)];
    if (node->depth == depth && !node->step->is_manual_edit()) return node;
  }
  return nullptr;
}

HistoryNodePtr History::get_last_at_same_depth() const {
  auto current = get_current();
  if (!current) return nullptr;
  return get_last_at_depth(current->depth);
}

ObservationPtr History::last_observation() const {
  auto node = get_last_at_same_depth();
  return node ? node->observation : nullptr;
}

StepPtr History::pop_step(std::optional<std::int64_t> index) {
  std::int64_t i = index.value_or(current_index);
  if (i < 0 || current_index < 0 || i >= static_cast<std::int64_t>(timeline.size())) return nullptr;
  StepPtr step = timeline[static_cast<std::size_t>(i)]->step;
  timeline.erase(timeline.begin() + i);
  // Removing at or before the cursor shifts it: with current_index 3, removing 1 keeps the same
  // node current at 2, while removing 3 makes its predecessor current.
  if (i <= current_index) --current_index;
  return step;
}

// Covers the whole timeline, nodes past the cursor included, and leaves out hidden steps. Moving
// the messages is fine because to_chat_messages returns copies.
ChatMessages History::to_chat_history() const {
  ChatMessages out;
  for (const auto& node : timeline) {
    if (node->step->hide) continue;
    auto messages = node->to_chat_messages();
    out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  }
  return out;
}

}  // namespace tavrel
