#include "client/state_view.h"

#include <algorithm>

#include <boost/json.hpp>

namespace tavrel::client {

namespace json = boost::json;

namespace {

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  return o->if_contains(key);
}

std::string text(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::optional<std::string> maybe_text(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bool flag(const json::value& v, std::string_view key, bool fallback = false) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_bool() ? m->get_bool() : fallback;
}

std::int64_t integer(const json::value& v, std::string_view key, std::int64_t fallback) {
  const auto* m = member(v, key);
  if (m == nullptr) return fallback;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<std::int64_t>(m->get_uint64());
  return fallback;
}

const json::array* array(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr ? m->if_array() : nullptr;
}

NodeView read_node(const json::value& v) {
  NodeView n;
  static const json::value empty = json::object();
  const auto* step_member = member(v, "step");
  const json::value& step = step_member != nullptr ? *step_member : empty;
  n.name = text(step, "name");
  n.description = text(step, "description");
  n.hide = flag(step, "hide");
  n.prompt = maybe_text(step, "prompt");
  n.depth = integer(v, "depth", 0);
  n.deleted = flag(v, "deleted");
  n.active = flag(v, "active", false);
  if (const auto* logs = array(v, "logs")) n.log_count = logs->size();
  if (const auto* usage = member(v, "usage"); usage != nullptr && usage->is_object()) {
    UsageView u;
    u.sent = std::max<std::int64_t>(0, integer(*usage, "input_tokens", 0));
    u.received = std::max<std::int64_t>(0, integer(*usage, "output_tokens", 0));
    u.cached = std::max<std::int64_t>(0, integer(*usage, "cache_read_tokens", 0)) +
               std::max<std::int64_t>(0, integer(*usage, "cache_write_tokens", 0));
    u.estimated = flag(*usage, "estimated");
    if (const auto* cost = member(*usage, "cost"); cost != nullptr && cost->is_number())
      u.cost = std::max(0.0, cost->to_number<double>());
    n.usage = u;
  }
  const auto* observation = member(v, "observation");
  // Steps that act on the user's words (an edit, a custom command) carry a
  // "user_input" too; the user's own entry is named so, or has the
  // observation that echoes the input.
  if (n.name == "User Input" || (observation != nullptr && member(*observation, "user_input") != nullptr))
    n.user_input = maybe_text(step, "user_input");
  if (const auto* obs = observation; obs != nullptr && obs->is_object()) {
    n.has_observation = true;
    if (member(*obs, "error") != nullptr && member(*obs, "title") != nullptr) {
      n.error_title = text(*obs, "title");
      n.error_text = text(*obs, "error");
    }
  }
  return n;
}

}  // namespace

const NodeView* StateView::node(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(timeline.size())) return nullptr;
  return &timeline[static_cast<std::size_t>(index)];
}

bool StateView::offers_slash_command(std::string_view name) const {
  for (const auto& c : slash_commands)
    if (c.name == name) return true;
  return false;
}

StateView read_state(const json::value& state) {
  StateView s;
  if (const auto* history = member(state, "history")) {
    if (const auto* timeline = array(*history, "timeline"))
      for (const auto& node : *timeline) s.timeline.push_back(read_node(node));
    s.current_index = integer(*history, "current_index", -1);
  }
  s.active = flag(state, "active");
  if (const auto* queue = array(state, "user_input_queue"))
    for (const auto& q : *queue)
      if (q.is_string()) s.user_input_queue.emplace_back(q.get_string());
  if (const auto* commands = array(state, "slash_commands"))
    for (const auto& c : *commands) s.slash_commands.push_back({text(c, "name"), text(c, "description")});
  s.adding_highlighted_code = flag(state, "adding_highlighted_code");
  if (const auto* items = array(state, "selected_context_items")) {
    for (const auto& item : *items) {
      ContextItemView view;
      if (const auto* d = member(item, "description")) {
        view.name = text(*d, "name");
        view.description = text(*d, "description");
        if (const auto* id = member(*d, "id")) view.id = text(*id, "provider_title") + "-" + text(*id, "item_id");
      }
      view.editing = flag(item, "editing");
      view.editable = flag(item, "editable");
      s.selected_context_items.push_back(std::move(view));
    }
  }
  return s;
}

}  // namespace tavrel::client
