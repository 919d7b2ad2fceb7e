#pragma once
// What the client reads of a session's full state (the "state" of a
// state_update). The server is a peer like any other: members that are
// missing or of the wrong type read as their empty values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace tavrel::client {

// The tokens an entry's model calls used (the node's "usage").
struct UsageView {
  std::int64_t sent = 0;
  std::int64_t received = 0;
  std::int64_t cached = 0;  // of the sent ones, read from or written to the cache
  bool estimated = false;
  std::optional<double> cost;  // dollars
  bool operator==(const UsageView&) const = default;
};

struct NodeView {
  std::string name;
  std::string description;
  bool hide = false;
  std::int64_t depth = 0;
  bool deleted = false;
  bool active = false;
  bool has_observation = false;
  // An error result (an observation with "title" and "error").
  std::optional<std::string> error_title;
  std::string error_text;
  // The user's input of a user input step ("user_input"; not that of other
  // steps given the user's words).
  std::optional<std::string> user_input;
  // The question of a step that waits for the user's answer ("prompt").
  std::optional<std::string> prompt;
  std::size_t log_count = 0;
  std::optional<UsageView> usage;
};

struct SlashCommandView {
  std::string name;
  std::string description;
};

struct ContextItemView {
  std::string id;  // "provider-item"
  std::string name;
  std::string description;
  bool editing = false;
  bool editable = false;
};

struct StateView {
  std::vector<NodeView> timeline;
  std::int64_t current_index = -1;
  bool active = false;
  std::vector<std::string> user_input_queue;
  std::vector<SlashCommandView> slash_commands;
  bool adding_highlighted_code = false;
  std::vector<ContextItemView> selected_context_items;

  // The node at `index`, or null outside the timeline.
  const NodeView* node(std::int64_t index) const;
  bool offers_slash_command(std::string_view name) const;
};

StateView read_state(const boost::json::value& state);

// The session's state as the server's messages build it: a state_update
// (with its version, when the panel asked for patches) replaces it, a
// state_patch that follows on from it changes the nodes and fields it names.
// A patch that does not follow on (a gap), or one that names a node beyond
// the timeline's end, is not applied: the caller asks for the full state.
class StateFollower {
 public:
  enum class Outcome { Ignored, Whole, Patched, Gap };
  // With `keep_json`, the state's JSON form is kept up to date too.
  explicit StateFollower(bool keep_json = false) : keep_json_(keep_json) {}

  // The data of a message of the given type.
  Outcome take(std::string_view message_type, const boost::json::value& data);
  const StateView& view() const { return view_; }
  const boost::json::value& json() const { return json_; }
  // The indexes of the nodes the last patch set, in order.
  const std::vector<std::size_t>& changed() const { return changed_; }
  std::optional<std::uint64_t> version() const { return version_; }

 private:
  boost::json::array* json_timeline();

  bool keep_json_;
  bool have_state_ = false;
  StateView view_;
  boost::json::value json_;
  std::optional<std::uint64_t> version_;
  std::vector<std::size_t> changed_;
};

}  // namespace tavrel::client
