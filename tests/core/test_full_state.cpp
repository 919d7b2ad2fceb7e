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
  std::optional<std::string> previous;
  double temperature = 0.5;
  static void declare_fields(KindBuilder<NestedStep>& k) {
    k.field(&NestedStep::ranges, "ranges");
    k.field(&NestedStep::previous, "previous");
    k.field(&NestedStep::temperature, "temperature");
  }
};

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
  history->step_back();
  auto state = std::make_shared<FullState>();
  state->history = history;
  state->user_input_queue = {"next"};
  state->slash_commands.push_back(*SlashCommandDescription::build({{"name", "edit"}, {"description", "Edit code"}}));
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
    R"("previous": null, "temperature": 0.5}, "observation": {"text": "out"}, "depth": 0, "deleted": false, "active": false, "logs": []}, )"
    R"({"step": {"name": "Step", "hide": false, "description": "", "system_message": null, "chat_context": [], "manage_own_chat_context": false}, )"
    R"("observation": null, "depth": 1, "deleted": false, "active": true, "logs": ["prompt\n\"quoted\""]}], "current_index": 0}, )"
    R"("active": false, "user_input_queue": ["next"], "slash_commands": [{"name": "edit", "description": "Edit code"}], )"
    R"("adding_highlighted_code": false, "selected_context_items": [{"description": {"name": "a.py", "description": "file", )"
    R"("id": {"provider_title": "code", "item_id": "1"}}, "content": "x = 1", "editing": true, "editable": false}]})";

}  // namespace

TAVREL_DEFINE_KIND(NestedStep, "tests")

TEST(FullState, JsonTextByteForByte) { EXPECT_EQ(sample_state()->to_json_text(), kExpected); }

TEST(FullState, SessionFileRoundTrip) {
  const std::string written = sample_state()->to_json_text();
  auto back = FullState::from_json_text(written);
  // Steps come back as plain steps with the common fields; observations lose theirs.
  const auto& node = *back->history->timeline[0];
  EXPECT_EQ(&node.step->kind(), &Step::kind_info());
  EXPECT_EQ(node.step->name, "Edit ✓");
  EXPECT_EQ(*node.step->description, "Résumé 😀");
  EXPECT_EQ(node.observation->to_json_text(), "{}");
  EXPECT_FALSE(node.active);
  EXPECT_EQ(back->history->current_index, 0);
  EXPECT_EQ(back->history->timeline[1]->observation, nullptr);
  EXPECT_EQ(back->history->timeline[1]->logs, (std::vector<std::string>{"prompt\n\"quoted\""}));
  // Written again, the common step fields are as they were.
  auto again = FullState::from_json_text(back->to_json_text());
  EXPECT_EQ(again->to_json_text(), back->to_json_text());
  EXPECT_NE(back->to_json_text().find(R"("step": {"name": "Edit \u2713", "hide": false, "description": "R\u00e9sum\u00e9 \ud83d\ude00", "system_message": null, "chat_context": [{"role": "user", "content": "na\u00efve", "name": null, "summary": "s", "function_call": null}], "manage_own_chat_context": false}, "observation": {})"),
            std::string::npos);
}

TEST(FullState, MalformedFilesFailClearly) {
  EXPECT_THROW(FullState::from_json_text("{"), std::exception);
  try {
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
  std::optional<KindInfo> slot;
  for (const Case& c : {Case{"Holder", true}, Case{"Plain", false}, Case{"Holder again", true}}) {
    slot.emplace();
    slot->name = c.name;
    if (c.holds_a_step) {
      FieldInfo inner;
      inner.name = "inner";
      inner.type = TypeDesc(TypeDesc::Tag::Record, true, &Step::kind_info);
      slot->fields.push_back(inner);
    }
    EXPECT_EQ(kind_can_hold_steps(*slot), c.holds_a_step) << c.name;
  }
}
