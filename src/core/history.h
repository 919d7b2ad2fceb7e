#pragma once
// The history of a session: a flat list of nodes with nesting depths and a
// current position; nodes after it are the "future".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/records/chat.h"
#include "core/observation.h"
#include "core/step.h"
#include "models/record.h"

namespace tavrel {

class HistoryNode : public RecordBase<HistoryNode, TavrelBaseModel> {
 public:
  TAVREL_KIND(HistoryNode)
  StepPtr step;  // the live step object, not a copy
  ObservationPtr observation;
  std::int64_t depth = 0;
  bool deleted = false;
  bool active = true;
  std::vector<std::string> logs;
  // The tokens of the model calls made while this node was current, summed:
  // {"input_tokens", "output_tokens", "cache_read_tokens",
  // "cache_write_tokens", "calls", "estimated" (some count is our own),
  // "cost" (dollars, when every model has a price)}; none before a call.
  std::optional<boost::json::object> usage;

  static void declare_fields(KindBuilder<HistoryNode>& k);

  static std::shared_ptr<HistoryNode> make(StepPtr step, std::int64_t depth, ObservationPtr observation = nullptr,
                                           bool active = true);
  ChatMessages to_chat_messages() const;
};
using HistoryNodePtr = std::shared_ptr<HistoryNode>;

class History : public RecordBase<History, TavrelBaseModel> {
 public:
  TAVREL_KIND(History)
  std::vector<HistoryNodePtr> timeline;
  // -1 stands before the first node, so the first add_node inserts at 0.
  std::int64_t current_index = -1;

  static void declare_fields(KindBuilder<History>& k);

  static std::shared_ptr<History> from_empty();
  std::int64_t add_node(HistoryNodePtr node);
  HistoryNodePtr get_current() const;
  std::int64_t get_current_index() const { return current_index; }
  bool has_future() const;
  StepPtr take_next_step();
  // Moves only the position: the node stays in the timeline and counts as future again.
  void step_back() { --current_index; }
  void remove_current_and_substeps();
  HistoryNodePtr get_last_at_depth(std::int64_t depth, bool include_current = false) const;
  HistoryNodePtr get_last_at_same_depth() const;
  ObservationPtr last_observation() const;
  StepPtr pop_step(std::optional<std::int64_t> index = std::nullopt);
  ChatMessages to_chat_history() const;
};
using HistoryPtr = std::shared_ptr<History>;

}  // namespace tavrel
