/*
 * Checks the history as a flat list of nodes, each with a depth, and one current index that
 * adding, popping and the lookups work from. The sub-steps of a step are the deeper nodes that
 * follow it. Most tests build a timeline from named steps and compare the names left in order, so
 * a wrong insert or removal shows at once. The others cover how steps turn into chat messages, the
 * dictionary form of a message, and the string form of context item ids.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/records/chat.h"
#include "core/context_item.h"
#include "core/history.h"

using namespace tavrel;

namespace {
// A missing description and an empty one are different: in the chat history the empty one yields
// "Ran function Ask", the missing one adds no message.
StepPtr named_step(const std::string& name, std::optional<std::string> description = std::nullopt) {
  auto s = make_record<Step>();
  s->name = name;
  s->description = std::move(description);
  return s;
}
// A step the user made in the IDE; lookups of the last node pass over it.
class ManualEdit : public RecordBase<ManualEdit, Step> {
 public:
  TAVREL_KIND(ManualEdit)
  bool is_manual_edit() const override { return true; }
};
std::vector<std::string> names(const History& h) {
  std::vector<std::string> out;
  for (const auto& n : h.timeline) out.push_back(n->step->name);
  return out;
}
}  // namespace

TAVREL_DEFINE_KIND(ManualEdit, "tests")

TEST(ChatMessage, ToDict) {
  auto fn = ChatMessage::build({{"role", "function"}, {"name", "f"}, {"summary", "s"}});
  // Without function support the role "function" becomes "assistant" and the name is dropped.
  EXPECT_EQ(boost::json::serialize(fn->to_dict(false)), R"({"role":"assistant","content":""})");
  EXPECT_EQ(boost::json::serialize(fn->to_dict(true)), R"({"role":"function","content":"","name":"f"})");
  auto call = ChatMessage::build({{"role", "assistant"},
                                  {"summary", "s"},
                                  {"function_call", Value::Object{{"name", "Add File"}, {"arguments", "{}"}}}});
  // The space is taken out of the function's name in the dictionary form.
  EXPECT_EQ(boost::json::serialize(call->to_dict(true)),
            R"({"role":"assistant","content":"","function_call":{"name":"AddFile","arguments":"{}"}})");
  EXPECT_EQ(call->function_call->name, "Add File");  // the message itself is untouched
  EXPECT_THROW(ChatMessage::build({{"role", "robot"}, {"summary", "s"}}), ValidationError);
}

TEST(History, AddNodeInsertsAfterCurrent) {
  auto h = History::from_empty();
  EXPECT_EQ(h->add_node(HistoryNode::make(named_step("a"), 0)), 0);
  h->add_node(HistoryNode::make(named_step("b"), 0));
  h->add_node(HistoryNode::make(named_step("c"), 0));
  h->current_index = 0;
  // With the index at 0 the new node goes to position 1 and becomes current, pushing b and c to 2
  // and 3.
  EXPECT_EQ(h->add_node(HistoryNode::make(named_step("x"), 0)), 1);
  EXPECT_EQ(names(*h), (std::vector<std::string>{"a", "x", "b", "c"}));
  EXPECT_TRUE(h->has_future());
  EXPECT_EQ(h->take_next_step()->name, "b");
  EXPECT_EQ(h->take_next_step()->name, "c");
  // At the end the call returns null and leaves the index on the last node, 3.
  EXPECT_EQ(h->take_next_step(), nullptr);
  EXPECT_EQ(h->current_index, 3);
}

TEST(History, RemoveCurrentAndSubsteps) {
  auto h = History::from_empty();
  for (auto [name, depth] : std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 0}, {"b1", 1}, {"b2", 2}, {"c", 0}})
    h->add_node(HistoryNode::make(named_step(name), depth));
  h->current_index = 1;
  // Removes b and the deeper nodes after it, b1 and b2, and stops at c, which is back at depth 0.
  // The index stays 1 and now points at c.
  h->remove_current_and_substeps();
  EXPECT_EQ(names(*h), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(h->current_index, 1);
  h->remove_current_and_substeps();  // the last node: removed, and the walk stops
  EXPECT_EQ(names(*h), (std::vector<std::string>{"a"}));
  // Nothing is current any more although a remains, so callers must expect null even when the
  // timeline is not empty.
  EXPECT_EQ(h->get_current(), nullptr);
}

TEST(History, LookupsAndPop) {
  auto h = History::from_empty();
  EXPECT_EQ(h->pop_step(), nullptr);
  h->add_node(HistoryNode::make(named_step("a"), 0, make_record<TextObservation>("ta")));
  h->add_node(HistoryNode::make(named_step("a1"), 1));
  h->add_node(HistoryNode::make(named_step("b"), 0));
  // From b at depth 0 the search goes back over a1, which is deeper, to a.
  EXPECT_EQ(h->get_last_at_same_depth()->step->name, "a");
  EXPECT_EQ(std::static_pointer_cast<TextObservation>(h->last_observation())->text, "ta");
  // The second argument lets the current node itself be the answer.
  EXPECT_EQ(h->get_last_at_depth(0, true)->step->name, "b");
  EXPECT_EQ(h->get_last_at_depth(2), nullptr);
  // Manual edits are passed over, at the current node and before it.
  auto manual = make_record<ManualEdit>();
  manual->name = "typed";
  h->add_node(HistoryNode::make(manual, 0));
  EXPECT_EQ(h->get_last_at_depth(0, true)->step->name, "b");
  EXPECT_EQ(h->get_last_at_same_depth()->step->name, "b");
  h->add_node(HistoryNode::make(named_step("c"), 0));
  EXPECT_EQ(h->get_last_at_same_depth()->step->name, "b");
  h->pop_step();
  h->pop_step();
  // The two pops before took c and the manual edit off the end, leaving b current at index 2.
  // Removing a from the front shifts b to 1, and the index follows it.
  EXPECT_EQ(h->pop_step(0)->name, "a");
  EXPECT_EQ(h->current_index, 1);
  EXPECT_EQ(names(*h), (std::vector<std::string>{"a1", "b"}));
}

TEST(History, ChatHistory) {
  auto with_context = named_step("Ask", "");
  with_context->chat_context.emplace_back("user", "hi", "hi");
  auto silent = named_step("Quiet");  // null description: chat context only
  silent->chat_context.emplace_back("user", "q", "q");
  auto hidden = named_step("Hidden", "text");
  hidden->hide = true;
  auto own = named_step("Own", "desc");
  own->manage_own_chat_context = true;
  auto described = named_step("Edit", "Changed two lines");
  described->chat_context.emplace_back("user", "edit it", "edit it");
  auto h = History::from_empty();
  // Five messages come out of five steps: two from Ask, one from Quiet, none from Hidden or Own,
  // and two from Edit.
  for (const auto& s : {with_context, silent, hidden, own, described}) h->add_node(HistoryNode::make(s, 0));
  h->step_back();  // the future is included too
  auto messages = h->to_chat_history();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Ran function Ask");
  EXPECT_EQ(messages[1].summary, "Called function Ask");
  // The name is that of the step's kind, while the content and the summary use the step's own
  // name, Ask.
  EXPECT_EQ(messages[1].name, "Step");
  EXPECT_EQ(messages[2].content, "q");
  // A visible step with a description: its own messages, then the description as the assistant's.
  EXPECT_EQ(messages[3].content, "edit it");
  EXPECT_EQ(messages[4].role, "assistant");
  EXPECT_EQ(messages[4].content, "Changed two lines");
  EXPECT_EQ(messages[4].summary, "Called function Edit");
  EXPECT_EQ(messages[4].name, "Step");
}

TEST(ContextItemId, StringFormAndRule) {
  struct Case {
    const char* text;
    const char* provider;
    const char* item;
  };
  // The split is at the first dash, so later dashes belong to the item id. Without a dash the
  // whole text is the provider title and the item id is empty.
  const Case cases[] = {{"code-abc-def", "code", "abc-def"}, {"files", "files", ""}, {"code-3", "code", "3"}};
  for (const auto& c : cases) {
    auto id = ContextItemId::from_string(c.text);
    EXPECT_EQ(id.provider_title, c.provider);
    EXPECT_EQ(id.item_id, c.item);
  }
  EXPECT_EQ(ContextItemId::from_string("code-3").to_string(), "code-3");
  try {
    // The space breaks the character rule, and parsing fails instead of dropping it.
    ContextItemId::from_string("code-a b");
    FAIL() << "expected a failure";
  } catch (const ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Both provider_title and item_id can only include characters 0-9, a-z, A-Z, -, and _"),
              std::string::npos);
  }
  // An explicit null for the content is accepted and read as an empty string.
  auto item = ContextItem::build({{"description", Value::Object{{"name", "n"},
                                                                 {"description", "d"},
                                                                 {"id", Value::Object{{"provider_title", "p"}, {"item_id", "i"}}}}},
                                  {"content", nullptr}});
  EXPECT_EQ(item->content, "");
}
