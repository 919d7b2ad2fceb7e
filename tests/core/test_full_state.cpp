/*
 * Checks the JSON text of a session's state: against a literal, through reading and writing it
 * again, and against the text that StateTextWriter puts together from reused blocks.
 * sample_state() supplies the state for the first two checks. The writer's test instead takes
 * to_json_text() as the correct answer, changes a long history in many ways and demands the same
 * bytes after every push. Two smaller tests cover the errors for incomplete files and the question
 * whether a kind can hold steps.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/full_state.h"
#include "core/state_text.h"
#include "models/range.h"

using namespace tavrel;

namespace {

// A step kind with nested records, to show the state's JSON form in depth.
class NestedStep : public RecordBase<NestedStep, Step> {
 public:
  TAVREL_KIND(NestedStep)
  NestedStep() { name = "Edit ✓"; }
  std::vector<Range> ranges;
  // Left unset in the sample, to show that an empty optional is written as null and not left out.
  std::optional<std::string> previous;
  double temperature = 0.5;
  // The order of these calls is the order of the keys in the JSON text, after the fields of Step.
  // Changing it breaks the byte-for-byte comparison.
  static void declare_fields(KindBuilder<NestedStep>& k) {
    k.field(&NestedStep::ranges, "ranges");
    k.field(&NestedStep::previous, "previous");
    k.field(&NestedStep::temperature, "temperature");
  }
};

// Builds a state with two unlike nodes. The first is finished, has nested records, an observation
// and text outside ASCII; the second is active, has no observation and carries a log line with a
// line break and quotes.
std::shared_ptr<FullState> sample_state() {
  auto step = make_record<NestedStep>();
  step->description = "Résumé 😀";
  step->ranges.push_back(Range::from_shorthand(0, 0, 2, 1));
  step->chat_context.emplace_back("user", "naïve", "s");
  auto history = History::from_empty();
  history->add_node(HistoryNode::make(step, 0, make_record<TextObservation>("out"), false));
  auto plain = make_record<Step>();
  auto sub = HistoryNode::make(plain, 1);
  sub->logs.push_back("prompt\n\"quoted\"");
  history->add_node(sub);
  // Moves current_index back to 0 but leaves both nodes in the timeline, so the index and the
  // number of nodes are seen to be independent.
  history->step_back();
  auto state = std::make_shared<FullState>();
  state->history = history;
  state->user_input_queue = {"next"};
  state->slash_commands.push_back(*SlashCommandDescription::build({{"name", "edit"}, {"description", "Edit code"}}));
  // Leaves "editable" out on purpose; the expected text shows it filled in as false.
  state->selected_context_items.push_back(*ContextItem::build(
      {{"description", Value::Object{{"name", "a.py"},
                                     {"description", "file"},
                                     {"id", Value::Object{{"provider_title", "code"}, {"item_id", "1"}}}}},
       {"content", "x = 1"},
       {"editing", true}}));
  return state;
}

const char* kExpected =
    R"({"history": {"timeline": [{"step": {"name": "Edit \u2713", "hide": false, "description": "R\u00e9sum\u00e9 \ud83d\ude00", )"
    R"("system_message": null, "chat_context": [{"role": "user", "content": "na\u00efve", "name": null, "summary": "s", "function_call": null}], )"
    R"("manage_own_chat_context": false, "ranges": [{"start": {"line": 0, "character": 0}, "end": {"line": 2, "character": 1}}], )"
    R"("previous": null, "temperature": 0.5}, "observation": {"text": "out"}, "depth": 0, "deleted": false, "active": false, "logs": [], "usage": null}, )"
    R"({"step": {"name": "Step", "hide": false, "description": "", "system_message": null, "chat_context": [], "manage_own_chat_context": false}, )"
    R"("observation": null, "depth": 1, "deleted": false, "active": true, "logs": ["prompt\n\"quoted\""], "usage": null}], "current_index": 0}, )"
    R"("active": false, "user_input_queue": ["next"], "slash_commands": [{"name": "edit", "description": "Edit code"}], )"
    R"("adding_highlighted_code": false, "selected_context_items": [{"description": {"name": "a.py", "description": "file", )"
    R"("id": {"provider_title": "code", "item_id": "1"}}, "content": "x = 1", "editing": true, "editable": false}]})";

}  // namespace

TAVREL_DEFINE_KIND(NestedStep, "tests")

TEST(FullState, JsonTextByteForByte) { EXPECT_EQ(sample_state()->to_json_text(), kExpected); }

// Reading loses data by design: the fields that only NestedStep has and the observation's text are
// gone after the first pass. From then on the text must no longer change.
TEST(FullState, SessionFileRoundTrip) {
  const std::string written = sample_state()->to_json_text();
  auto back = FullState::from_json_text(written);
  // Steps come back as plain steps with the common fields; observations lose theirs.
  const auto& node = *back->history->timeline[0];
  // Compares addresses, as a kind is identified by its one KindInfo object. It shows that the step
  // came back as Step itself and not as NestedStep.
  EXPECT_EQ(&node.step->kind(), &Step::kind_info());
  EXPECT_EQ(node.step->name, "Edit ✓");
  EXPECT_EQ(*node.step->description, "Résumé 😀");
  EXPECT_EQ(node.observation->to_json_text(), "{}");
  EXPECT_FALSE(node.active);
  EXPECT_EQ(back->history->current_index, 0);
  // A missing observation stays null and does not turn into the empty object that a reduced
  // observation becomes.
  EXPECT_EQ(back->history->timeline[1]->observation, nullptr);
  EXPECT_EQ(back->history->timeline[1]->logs, (std::vector<std::string>{"prompt\n\"quoted\""}));
  // Written again, the common step fields are as they were.
  auto again = FullState::from_json_text(back->to_json_text());
  EXPECT_EQ(again->to_json_text(), back->to_json_text());
  // The brace right after manage_own_chat_context shows that ranges, previous and temperature are
  // gone, while the escaped texts before it are unchanged.
  EXPECT_NE(back->to_json_text().find(R"("step": {"name": "Edit \u2713", "hide": false, "description": "R\u00e9sum\u00e9 \ud83d\ude00", "system_message": null, "chat_context": [{"role": "user", "content": "na\u00efve", "name": null, "summary": "s", "function_call": null}], "manage_own_chat_context": false}, "observation": {})"),
            std::string::npos);
}

TEST(FullState, MalformedFilesFailClearly) {
  // Text that is not JSON at all only has to throw; the type of the exception is left open, unlike
  // for valid JSON with missing fields.
  EXPECT_THROW(FullState::from_json_text("{"), std::exception);
  try {
    // Lacks the node's step as well as "active". Both must be named in a single exception, so
    // checking has to go on after the first error, and the path includes the position in the
    // timeline.
    FullState::from_json_text(R"({"history": {"timeline": [{"depth": 0}], "current_index": 0}})");
    FAIL() << "expected a failure";
  } catch (const ValidationError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("history -> timeline -> 0 -> step\n  field required"), std::string::npos) << text;
    EXPECT_NE(text.find("active\n  field required"), std::string::npos) << text;
  }
}

TEST(StateText, AKindAtAReusedAddressGetsItsOwnAnswer) {
  // A script's kinds are freed with their configuration; a kind made later
  // may take the same address.
  struct Case {
    const char* name;
    bool holds_a_step;
  };
  // emplace() destroys the old KindInfo and builds the next one in the same storage, so all three
  // cases are certain to share one address. An answer remembered by address alone would be wrong
  // from the second case on.
  std::optional<KindInfo> slot;
  for (const Case& c : {Case{"Holder", true}, Case{"Plain", false}, Case{"Holder again", true}}) {
    slot.emplace();
    slot->name = c.name;
    if (c.holds_a_step) {
      // A field whose type is a record of Step's kind is what makes the answer true; the plain
      // case has no fields at all.
      FieldInfo inner;
      inner.name = "inner";
      inner.type = TypeDesc(TypeDesc::Tag::Record, true, &Step::kind_info);
      slot->fields.push_back(inner);
    }
    EXPECT_EQ(kind_can_hold_steps(*slot), c.holds_a_step) << c.name;
  }
}

// A push reuses the joined texts of blocks of finished nodes; every change
// the engine makes below it must still show, byte for byte.
TEST(StateText, BlocksOfFinishedNodesNeverShowAStaleText) {
  struct Case {
    const char* name;
    // Receives the set of running nodes as well, because the writer's callbacks read that same
    // set: inserting a node is how a case makes it run.
    std::function<void(History&, StateTextWriter&, std::set<const HistoryNode*>&)> change;
  };
  // Makes a finished node, with an observation and not active, which is the sort that goes into
  // blocks.
  auto node_of = [](const std::string& description) {
    auto step = make_record<Step>();
    step->description = description;
    return HistoryNode::make(step, 0, make_record<TextObservation>(description + " done"), false);
  };
  const std::vector<Case> cases = {
      {"nothing changes", [](History&, StateTextWriter&, auto&) {}},
      {"the engine changes a node in a block",
       [](History& h, StateTextWriter& w, auto&) {
         // The node keeps its address and its flags when its text is changed in place, so the
         // writer has to be told. The cases that replace, insert or remove nodes do without
         // invalidate().
         h.timeline[3]->step->description = "changed";
         w.invalidate(h.timeline[3].get());
       }},
      {"a node in a block becomes active", [](History& h, StateTextWriter&, auto&) { h.timeline[5]->active = true; }},
      {"a node in a block runs again",
       [](History& h, StateTextWriter&, auto& running) { running.insert(h.timeline[2].get()); }},
      {"a node in a block is replaced",
       [&](History& h, StateTextWriter&, auto&) { h.timeline[7] = node_of("replacement"); }},
      {"a node is inserted first",
       [&](History& h, StateTextWriter&, auto&) { h.timeline.insert(h.timeline.begin(), node_of("first")); }},
      {"a node in a block is removed",
       [](History& h, StateTextWriter&, auto&) { h.timeline.erase(h.timeline.begin() + 4); }},
      {"a node is inserted in the middle",
       [&](History& h, StateTextWriter&, auto&) { h.timeline.insert(h.timeline.begin() + 20, node_of("middle")); }},
      {"a running step's sub-step changes",
       [](History& h, StateTextWriter&, auto& running) {
         // Depth 1 makes node 16 a sub-step of node 15. Its new text must show without
         // invalidate(), because the step above it is running.
         running.insert(h.timeline[15].get());
         h.timeline[16]->depth = 1;
         h.timeline[16]->step->description = "a sub-step's new description";
       }},
      {"the history is cut short", [](History& h, StateTextWriter&, auto&) { h.timeline.resize(6); }},
      {"a node's observation is set by the engine",
       [](History& h, StateTextWriter& w, auto&) {
         h.timeline[9]->observation = make_record<TextObservation>("new");
         w.invalidate(h.timeline[9].get());
       }},
  };
  // Also with the count of steps begun, which spares the nodes of blocks the
  // question whether they run while it stays the same.
  for (const bool counted : {false, true})
  for (const Case& c : cases) {
    std::set<const HistoryNode*> running;
    StateTextWriter::StartCount starts;
    // The size grows from 1 to 2 when a case inserts a running node, which tells the writer to ask
    // again. In the uncounted round starts stays empty.
    if (counted) starts = [&] { return static_cast<std::uint64_t>(running.size()); };
    StateTextWriter writer([&](const HistoryNode& n) { return running.count(&n) > 0; }, starts);
    auto history = History::from_empty();
    for (int i = 0; i < 40; ++i) history->add_node(node_of("node " + std::to_string(i)));
    // This pointer keeps the node alive after a case has cut the history to 6 nodes, since the
    // later pushes go on changing it. Being in the running set, it needs no invalidate().
    auto streaming = HistoryNode::make(make_record<Step>(), 0);
    history->add_node(streaming);
    running.insert(streaming.get());
    auto state = std::make_shared<FullState>();
    state->history = history;
    // The second push is the one that can use the blocks the first one made.
    for (int push = 0; push < 2; ++push) {
      streaming->step->description = "piece " + std::to_string(push);
      ASSERT_EQ(writer.write(*state)->str(), state->to_json_text()) << c.name;
    }
    // The timeline has 41 nodes, so fewer than 40 pieces are possible only if finished nodes were
    // joined. Without this check a writer that reuses nothing would pass as well.
    EXPECT_LT(writer.write(*state)->pieces.size(), 40u) << c.name << ": finished nodes go in blocks";
    c.change(*history, writer, running);
    // The first push after the change has to drop outdated blocks; the next two may reuse what it
    // rebuilt, and must be right as well.
    for (int push = 0; push < 3; ++push) {
      streaming->step->description = "later piece " + std::to_string(push);
      EXPECT_EQ(writer.write(*state)->str(), state->to_json_text()) << c.name << ", push " << push;
    }
  }
}
