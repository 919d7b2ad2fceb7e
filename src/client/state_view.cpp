/*
 * Turns the JSON state into a typed StateView and keeps it current as messages arrive. read_state
 * builds a whole view; StateFollower::take calls it for a full state and applies patches through
 * the same read_node and read_field, so both routes read entries alike. A patch is applied only
 * when its base equals the held version, otherwise take returns Gap. The small accessors at the
 * top turn absent or mistyped members into defaults rather than throwing.
 */
#include "client/state_view.h"

#include <algorithm>

#include <boost/json.hpp>

namespace tavrel::client {

namespace json = boost::json;

namespace {

// Null both when v is not an object and when the key is absent, so callers need not check the type
// first. The pointer leads into v and must not outlive it.
const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  return o->if_contains(key);
}

std::string text(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Unlike text, keeps an absent member apart from an empty string.
std::optional<std::string> maybe_text(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bool flag(const json::value& v, std::string_view key, bool fallback = false) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_bool() ? m->get_bool() : fallback;
}

// A floating-point number gives the fallback too, even a whole one such as 3.0.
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

// Missing or mistyped members become defaults instead of dropping the entry, so positions in the
// timeline keep matching those in the JSON.
NodeView read_node(const json::value& v) {
  NodeView n;
  // Static because step may refer to it below; an empty object spares each read a null check.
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
    // Each count is clamped before the sum, so 500 read and -1 written give 500 rather than 499.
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
    // Both members are needed: an observation with a title alone is not taken for an error.
    if (member(*obs, "error") != nullptr && member(*obs, "title") != nullptr) {
      n.error_title = text(*obs, "title");
      n.error_text = text(*obs, "error");
    }
  }
  return n;
}

}  // namespace

// The index is signed so that the -1 read_state uses for a missing current_index can be passed as
// it is and gives null. The pointer holds only until the timeline next changes.
const NodeView* StateView::node(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(timeline.size())) return nullptr;
  return &timeline[static_cast<std::size_t>(index)];
}

bool StateView::offers_slash_command(std::string_view name) const {
  for (const auto& c : slash_commands)
    if (c.name == name) return true;
  return false;
}

namespace {

// One member of the state other than the history.
void read_field(StateView& s, std::string_view key, const json::value& value) {
  // Null unless the value is an array. The list fields are cleared before they are filled, so a
  // patch replaces a list rather than adding to it, and a JSON null empties it. Unknown keys are
  // ignored.
  const json::array* list = value.if_array();
  if (key == "active") {
    s.active = value.is_bool() && value.get_bool();
  } else if (key == "user_input_queue") {
    s.user_input_queue.clear();
    if (list)
      for (const auto& q : *list)
        if (q.is_string()) s.user_input_queue.emplace_back(q.get_string());
  } else if (key == "slash_commands") {
    s.slash_commands.clear();
    if (list)
      for (const auto& c : *list) s.slash_commands.push_back({text(c, "name"), text(c, "description")});
  } else if (key == "adding_highlighted_code") {
    s.adding_highlighted_code = value.is_bool() && value.get_bool();
  } else if (key == "selected_context_items") {
    s.selected_context_items.clear();
    if (!list) return;
    for (const auto& item : *list) {
      ContextItemView view;
      if (const auto* d = member(item, "description")) {
        view.name = text(*d, "name");
        view.description = text(*d, "description");
        // Provider "code" and item "3" give the id "code-3"; without an "id" member it stays
        // empty.
        if (const auto* id = member(*d, "id")) view.id = text(*id, "provider_title") + "-" + text(*id, "item_id");
      }
      view.editing = flag(item, "editing");
      view.editable = flag(item, "editable");
      s.selected_context_items.push_back(std::move(view));
    }
  }
}

// Empty for a missing, negative or non-integer version, and take does not apply a patch without
// one.
std::optional<std::uint64_t> version_of(const json::value& data) {
  const json::value* v = member(data, "version");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// An index the patch may set: within the timeline or right after it, and
// not beyond what a sane history holds.
std::optional<std::size_t> node_index(std::string_view key, std::size_t size) {
  // Nine digits keep the value below a billion, so the sum in the loop cannot overflow.
  if (key.empty() || key.size() > 9) return std::nullopt;
  std::size_t i = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  // With 12 entries, "12" is accepted and means append, while "13" would leave a hole and is
  // refused.
  if (i > size) return std::nullopt;
  return i;
}

}  // namespace

StateView read_state(const json::value& state) {
  StateView s;
  if (const auto* history = member(state, "history")) {
    if (const auto* timeline = array(*history, "timeline"))
      for (const auto& node : *timeline) s.timeline.push_back(read_node(node));
    s.current_index = integer(*history, "current_index", -1);
  }
  if (const auto* o = state.if_object())
    for (const auto& [key, value] : *o)
      if (key != "history") read_field(s, key, value);
  return s;
}

// Gap has two forms. When the checks before any change fail, the held state stays as it was; when
// a patch breaks off halfway, later patches also give Gap until a full state comes.
StateFollower::Outcome StateFollower::take(std::string_view message_type, const json::value& data) {
  if (message_type == "state_update") {
    const json::value* state = member(data, "state");
    if (!state) return Outcome::Ignored;
    view_ = read_state(*state);
    // May be empty, in which case the view is usable but patches give Gap until a state with a
    // version arrives.
    version_ = version_of(data);
    // The raw JSON is a second copy kept on request; each step of a patch below has to change it
    // together with view_.
    if (keep_json_) json_ = *state;
    have_state_ = true;
    return Outcome::Whole;
  }
  if (message_type != "state_patch") return Outcome::Ignored;
  // The base is compared as a double, so its JSON number type does not matter. With version 7
  // held, a patch with base 7 and version 8 applies, while one with base 8 shows that a patch was
  // missed.
  const json::value* base = member(data, "base");
  const auto version = version_of(data);
  const json::value* nodes = member(data, "nodes");
  const json::value* fields = member(data, "fields");
  // A patch that does not follow on from what is held: the full state is
  // asked for, and nothing is applied until it comes.
  if (!have_state_ || !version_ || !version_of(data) || !base || !base->is_number() ||
      base->to_number<double>() != static_cast<double>(*version_) || (nodes && !nodes->is_object()) ||
      (fields && !fields->is_object()))
    return Outcome::Gap;
  changed_.clear();
  // Held again only once the whole patch applied: a malformed one that
  // stops halfway leaves nothing to build on.
  have_state_ = false;
  // The cut comes before the nodes so that one patch can replace the tail: with 10 entries,
  // removed_from 8 leaves 0 to 7, and node "8" is then accepted as an append. A cut at or past the
  // end removes nothing.
  if (const json::value* cut = member(data, "removed_from")) {
    if (!cut->is_number() || cut->to_number<double>() < 0) return Outcome::Gap;
    const auto at = static_cast<std::size_t>(cut->to_number<double>());
    if (at < view_.timeline.size()) view_.timeline.resize(at);
    if (keep_json_) {
      auto* timeline = json_timeline();
      if (timeline && at < timeline->size()) timeline->resize(at);
    }
  }
  if (nodes) {
    // Boost.JSON objects keep the order of their members, and appended entries have to come in
    // ascending order: with 5 entries, "6" ahead of "5" is refused.
    for (const auto& [key, node] : nodes->get_object()) {
      const auto i = node_index(key, view_.timeline.size());
      if (!i) return Outcome::Gap;
      if (*i == view_.timeline.size()) {
        view_.timeline.push_back(read_node(node));
      } else {
        view_.timeline[*i] = read_node(node);
      }
      if (keep_json_) {
        if (auto* timeline = json_timeline()) {
          if (*i >= timeline->size()) {
            timeline->push_back(node);
          } else {
            (*timeline)[*i] = node;
          }
        }
      }
      // Records the entries this patch set, in the patch's order; those dropped by the cut are not
      // listed.
      changed_.push_back(*i);
    }
  }
  if (fields) {
    for (const auto& [key, value] : fields->get_object()) {
      // A full state holds this inside "history", but a patch sends it as a field of its own, so
      // the raw copy is updated one level down.
      if (key == "current_index") {
        view_.current_index = value.is_int64() ? value.get_int64() : -1;
        if (keep_json_ && json_.is_object()) {
          if (auto* history = json_.get_object().if_contains("history"); history && history->is_object())
            history->get_object()["current_index"] = value;
        }
      } else if (key != "history") {
        // A "history" field is passed over, since a patch changes entries only through
        // removed_from and nodes.
        read_field(view_, key, value);
        if (keep_json_ && json_.is_object()) json_.get_object()[key] = value;
      }
    }
  }
  // Moved on last, so the new version is held only with the whole patch applied; the next patch
  // must name it as its base.
  version_ = version;
  have_state_ = true;
  return Outcome::Patched;
}

// Null when the kept JSON has no timeline array inside a history object; take then changes the
// typed view alone.
json::array* StateFollower::json_timeline() {
  auto* history = json_.is_object() ? json_.get_object().if_contains("history") : nullptr;
  if (!history || !history->is_object()) return nullptr;
  auto* timeline = history->get_object().if_contains("timeline");
  return timeline && timeline->is_array() ? &timeline->get_array() : nullptr;
}

}  // namespace tavrel::client
