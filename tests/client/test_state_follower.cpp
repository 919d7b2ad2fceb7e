// The clients' copy of the session's state, built from whole states and
// patches, against the server's own writer.
#include <random>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client/state_view.h"
#include "core/full_state.h"
#include "core/state_text.h"

namespace tavrel::client {
namespace {

namespace json = boost::json;

// What a client shows of a state, as one comparable text.
std::string shown(const StateView& s) {
  // Optional parts add text only when set, so a plain node A at depth 0 reads "A||0". A member not
  // written out here can differ without this text showing it.
  std::string out = std::to_string(s.current_index) + (s.active ? " active" : " idle") +
                    (s.adding_highlighted_code ? " adding" : "");
  for (const auto& n : s.timeline)
    out += "\n" + n.name + "|" + n.description + "|" + std::to_string(n.depth) + (n.deleted ? "|deleted" : "") +
           (n.active ? "|active" : "") + (n.hide ? "|hidden" : "") + (n.error_title ? "|" + *n.error_title : "");
  for (const auto& q : s.user_input_queue) out += "\nqueued " + q;
  for (const auto& c : s.slash_commands) out += "\n/" + c.name;
  for (const auto& i : s.selected_context_items) out += "\nitem " + i.id;
  return out;
}

// The state's text is pasted in as JSON, not as a quoted string, which gives the same shape as the
// whole state with its version that a state_update carries.
json::value data_of(const StateText& text) {
  return json::parse("{\"state\": " + text.str() + ", \"version\": " + std::to_string(text.version) + "}");
}

TEST(StateFollower, FollowsTheServersPatchesOverRandomEdits) {
  // The seed is fixed and the numbers are taken with % rather than a distribution, so a failing
  // edit number comes up again on the next run.
  std::mt19937 rng(11);
  std::set<const HistoryNode*> running;
  // The set is captured by reference, so what the loop puts in it counts from the next write on.
  // It is declared before the writer and so outlives it.
  StateTextWriter writer([&](const HistoryNode& n) { return running.count(&n) > 0; });
  writer.track_changes(true);
  auto state = std::make_shared<FullState>();
  state->history = History::from_empty();
  StateFollower follower(true);
  // The first state has to go over whole, since a patch needs a version to build on.
  ASSERT_EQ(follower.take("state_update", data_of(*writer.write(*state))), StateFollower::Outcome::Whole);
  HistoryNodePtr streaming;
  for (int edit = 0; edit < 400; ++edit) {
    auto& h = *state->history;
    switch (rng() % 6) {
      case 0: {
        auto step = make_record<Step>();
        step->name = "Step " + std::to_string(edit);
        streaming = HistoryNode::make(step, rng() % 2, nullptr, true);
        // Assigning replaces the set, so only the newest node counts as running and the one before
        // it turns inactive in the same patch.
        running = {streaming.get()};
        h.add_node(streaming);
        break;
      }
      case 1:
        // After case 5 has swapped the history, streaming still points to a node of the old one.
        // The edit then changes nothing in the state, and a patch is expected all the same.
        if (streaming) streaming->step->description = streaming->step->description.value_or("") + " piece";
        break;
      case 2:
        // Any node may be hit, not just the last, so patches must also reach back into the
        // timeline.
        if (!h.timeline.empty()) h.timeline[rng() % h.timeline.size()]->step->set("name", Value("Renamed"));
        break;
      case 3:
        if (!h.timeline.empty()) {
          // Removal works on the current entry, so a random one is made current first.
          h.current_index = static_cast<std::int64_t>(rng() % h.timeline.size());
          h.remove_current_and_substeps();
          // The timeline may now be shorter than the index. With two nodes left an index of 2
          // becomes 1, and an empty timeline gives -1.
          h.current_index = std::min<std::int64_t>(h.current_index, static_cast<std::int64_t>(h.timeline.size()) - 1);
        }
        break;
      case 4:
        // These two live outside the timeline, so they exercise the patch's fields rather than its
        // nodes.
        state->active = !state->active;
        state->slash_commands.push_back(*SlashCommandDescription::build({{"name", "c" + std::to_string(edit)},
                                                                         {"description", "d"}}));
        break;
      case 5:
        // About one edit in 48 gets here and empties the timeline; the other times this case
        // changes nothing.
        if (rng() % 8 == 0) state->history = History::from_empty();
        break;
    }
    StateTextPtr text = writer.write(*state);
    ASSERT_TRUE(text->patch);
    ASSERT_EQ(follower.take("state_patch", json::parse(text->patch->data_json())), StateFollower::Outcome::Patched)
        << "edit " << edit;
    const json::value full = json::parse(text->str());
    // The view is compared with one read afresh from the full text, and then the JSON as a whole,
    // which also catches members that shown() leaves out.
    ASSERT_EQ(shown(follower.view()), shown(read_state(full))) << "edit " << edit;
    ASSERT_EQ(follower.json(), full) << "edit " << edit;
  }
}

// A patch is applied only to the state it follows on from; anything else
// leaves the client waiting for the full state it then asks for.
TEST(StateFollower, AppliesOnlyWhatFollowsOn) {
  using O = StateFollower::Outcome;
  // One node at version 4: a patch must have base 4 to fit, and node "1" is the next free place.
  const std::string whole =
      R"({"state": {"history": {"timeline": [{"step": {"name": "A"}}], "current_index": 0}, "active": false}, "version": 4})";
  struct Case {
    const char* name;
    const char* patch;
    O outcome;
    // What the patch that follows on gets then: a patch refused halfway
    // leaves nothing to build on.
    O then;
  };
  // Node "1" extends the one-node timeline, while "2" would leave a hole. The first case's last
  // value is not compared with an outcome, as that is done after a gap only; being Gap, it also
  // skips the check of the final text.
  const std::vector<Case> cases = {
      {"follows on", R"({"version": 5, "base": 4, "nodes": {"1": {"step": {"name": "B"}}}, "fields": {"active": true}})",
       O::Patched, O::Gap},
      {"skips a version", R"({"version": 6, "base": 5, "nodes": {}, "fields": {}})", O::Gap, O::Patched},
      {"an older base", R"({"version": 4, "base": 3, "nodes": {}, "fields": {}})", O::Gap, O::Patched},
      {"a node past the end", R"({"version": 5, "base": 4, "nodes": {"2": {}}, "fields": {}})", O::Gap, O::Gap},
      {"an index that is no number", R"({"version": 5, "base": 4, "nodes": {"-1": {}}, "fields": {}})", O::Gap,
       O::Gap},
      {"no version", R"({"base": 4, "nodes": {}, "fields": {}})", O::Gap, O::Patched},
      {"nodes that are no object", R"({"version": 5, "base": 4, "nodes": [], "fields": {}})", O::Gap, O::Patched},
  };
  for (const Case& c : cases) {
    StateFollower follower;
    EXPECT_EQ(follower.take("state_patch", json::parse(c.patch)), O::Gap) << c.name << ": nothing to follow on from";
    ASSERT_EQ(follower.take("state_update", json::parse(whole)), O::Whole);
    EXPECT_EQ(follower.take("state_patch", json::parse(c.patch)), c.outcome) << c.name;
    if (c.outcome == O::Gap) {
      // The first case's patch fits version 4. It is still taken if the refused patch failed on
      // its version, base or the type of nodes, before anything was touched, but not if it failed
      // among the nodes.
      EXPECT_EQ(follower.take("state_patch", json::parse(cases[0].patch)), c.then) << c.name;
    }
    if (c.then == O::Patched) {
      // The patch names no current_index, so it stays 0, and B gets depth 0 for want of its own.
      EXPECT_EQ(shown(follower.view()), "0 active\nA||0\nB||0") << c.name;
    }
  }
  StateFollower follower;
  EXPECT_EQ(follower.take("show_error", json::parse("{}")), O::Ignored);
}

}  // namespace
}  // namespace tavrel::client
