#include "server/panel_sink.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/full_state.h"
#include "server/message_parts.h"
#include "support/fake_websocket.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;
using server::LatestWinsQueue;
using server::MessageParts;
using server::PanelSink;

// ------------------------------------------------------------ the queue

struct QueueCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // "S<n>" pushes a state, "M<n>" another message, "T" lets the writer take
  // the next one.
  std::vector<std::string> ops;
  std::vector<std::string> delivered;  // taken by "T", then what is left, in order
};

class LatestWinsQueueTest : public ::testing::TestWithParam<QueueCase> {};

// Replays the script, then drains the queue, so `delivered` covers both what the writer took and
// what was left. For S1, T, S2, S3: the T takes S1 out of reach, S2 waits, S3 replaces it, and the
// drain adds S3, giving S1, S3.
TEST_P(LatestWinsQueueTest, DeliversInOrderWithOnlyTheNewestStateWaiting) {
  const QueueCase& c = GetParam();
  LatestWinsQueue queue;
  std::vector<std::string> delivered;
  std::string last_state_pushed;
  for (const std::string& op : c.ops) {
    if (op == "T") {
      // A take from an empty queue gives no item and adds nothing, so T, M1, T, T delivers M1
      // alone.
      if (auto item = queue.take()) delivered.push_back(item->parts.str());
    } else if (op[0] == 'S') {
      queue.push_state(MessageParts(op));
      last_state_pushed = op;
    } else {
      queue.push(MessageParts(op));
    }
    std::size_t states = 0;
    // Counted from the items themselves, so that state_waiting() is checked against what the queue
    // really holds.
    for (const auto& item : queue.items()) states += item.is_state ? 1 : 0;
    ASSERT_LE(states, 1u) << "after " << op;
    EXPECT_EQ(queue.state_waiting(), states == 1) << "after " << op;
  }
  while (auto item = queue.take()) delivered.push_back(item->parts.str());
  EXPECT_EQ(delivered, c.delivered);

  std::string last_state_delivered;
  for (const std::string& d : delivered)
    if (d[0] == 'S') last_state_delivered = d;
  // When no state was pushed both strings are still empty, and the check holds.
  EXPECT_EQ(last_state_delivered, last_state_pushed) << "the last state the panel gets is the newest";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatestWinsQueueTest,
    ::testing::Values(
        QueueCase{"a_newer_state_replaces_the_waiting_one", {"S1", "S2", "S3"}, {"S3"}},
        QueueCase{"a_state_taken_for_writing_is_not_replaced", {"S1", "T", "S2", "S3"}, {"S1", "S3"}},
        QueueCase{"other_messages_keep_their_order", {"M1", "M2", "S1", "M3"}, {"M1", "M2", "S1", "M3"}},
        // The newer state goes after the message that came before it; the
        // older one, superseded, is not sent.
        QueueCase{"a_newer_state_never_overtakes_a_message", {"S1", "M1", "S2"}, {"M1", "S2"}},
        QueueCase{"a_message_after_the_newest_state_stays_after_it", {"S1", "S2", "M1"}, {"S2", "M1"}},
        QueueCase{"interleaved_with_writes", {"S1", "M1", "T", "S2", "M2", "S3", "T"}, {"S1", "M1", "M2", "S3"}},
        QueueCase{"an_empty_queue_gives_nothing", {"T", "M1", "T", "T"}, {"M1"}}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// Keeping all 10000 states would take about 1 GB. The byte count must also drop the size of each
// replaced state, so it ends at 100000, the size of one.
TEST(LatestWinsQueueTest, WhatWaitsStaysAboutOneStateWhateverIsPushed) {
  LatestWinsQueue queue;
  const std::string state(100000, 's');
  for (int i = 0; i < 10000; ++i) queue.push_state(MessageParts(state));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.bytes(), state.size());
}

// ------------------------------------------------------------ one gathering write

struct GatherCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t spans;
};

class GatherTest : public ::testing::TestWithParam<GatherCase> {};

// The limit is 100 bytes: shorter neighbours are joined, and a part of exactly 100 already counts
// as large, which is why {100, 300} gives two spans.
TEST_P(GatherTest, SpansHoldTheMessageWithShortPartsJoined) {
  const GatherCase& c = GetParam();
  MessageParts message;
  char fill = 'a';
  // Neighbouring parts get different characters, so parts that were lost or swapped would change
  // the joined text.
  for (std::size_t size : c.sizes) message.parts.push_back(std::make_shared<const std::string>(size, fill++));
  // The buffer starts with old text, which must not turn up in the new spans.
  std::string staging = "left over from the last message";
  // The spans are views and own nothing: the message and the staging buffer must stay alive and
  // unchanged while they are read.
  const auto spans = server::gather(message, staging, 100);
  std::string joined;
  for (std::string_view span : spans) joined += span;
  EXPECT_EQ(joined, message.str());
  EXPECT_EQ(spans.size(), c.spans);
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    if (c.sizes[i] < 100) continue;
    bool referred = false;
    // Compares addresses, not text, because a copy of the part would have the same text.
    for (std::string_view span : spans) referred = referred || span.data() == message.parts[i]->data();
    EXPECT_TRUE(referred) << "a large part leaves from where it is, uncopied: part " << i;
  }
}

// In {3, 500, 7, 8} the 3 is a span, the 500 is a span, and 7 and 8 join into the third. The limit
// applies to single parts, not to the joined run: 400 parts of 60 bytes still make one span of
// 24000.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatherTest,
    ::testing::Values(GatherCase{"nothing", {}, 0}, GatherCase{"short_parts_become_one_span", {3, 50, 7, 0, 20}, 1},
                      GatherCase{"a_large_part_splits_the_short_runs", {3, 500, 7, 8}, 3},
                      GatherCase{"large_parts_side_by_side", {100, 300}, 2},
                      GatherCase{"many_node_texts_around_a_long_answer", std::vector<std::size_t>(400, 60), 1}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the sink

StateTextPtr state_of(const std::string& text) {
  // The pieces are valid JSON only when joined. The text goes in unescaped, so it must not hold
  // quotes or backslashes.
  auto state = std::make_shared<StateText>();
  state->pieces.push_back(std::make_shared<const std::string>("{\"n\": \""));
  state->pieces.push_back(std::make_shared<const std::string>(text));
  state->pieces.push_back(std::make_shared<const std::string>("\"}"));
  return state;
}

// Throws on a frame without data.state.n, such as a note, so it is for state frames only.
std::string n_of(const std::string& frame) {
  auto v = boost::json::parse(frame);
  return std::string(v.at("data").at("state").at("n").as_string());
}

// The loop is declared before the panel because the panel's initializer uses its executor, and
// members are built in order of declaration.
class PanelSinkTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::shared_ptr<FakeWebSocket> panel = std::make_shared<FakeWebSocket>(ioc.get_executor(), "/gui/ws");
  void run(std::function<asio::awaitable<void>()> body) { run_async(ioc, std::move(body)); }
};

// A panel slower than the model gets the state being written and then the
// newest; the pushes never wait, and what is held stays about two states.
TEST_F(PanelSinkTest, ASlowPanelGetsTheNewestStateAndPushesNeverWait) {
  auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s");
  const std::string big(10000, 'x');
  run([&]() -> asio::awaitable<void> {
    panel->stuck = true;
    sink->push_state(state_of("0" + big));
    // The first state must already be with the writer before more are pushed. If it were still
    // waiting, a later state would replace it and the first frame would not be "0".
    co_await wait_until([&] { return sink->held_bytes() > 0 && sink->messages_sent() == 0; });
    co_await next_turn();
    // Nothing is awaited in this loop, so the writer gets no turn between pushes and each state
    // replaces the one before.
    for (int i = 1; i <= 1000; ++i) sink->push_state(state_of(std::to_string(i) + big));
    // Allows two states with 200 bytes each for the number and the frame, 20400 in all. Holding
    // all 1000 would take about 10 MB.
    EXPECT_LE(sink->held_bytes(), 2 * (big.size() + 200));
    // The note queues behind state 1000. The push of "last" then removes that state and goes
    // behind the note, which leaves three frames: "0", the note and "last".
    sink->push("note", R"({"x": 1})");
    sink->push_state(state_of("last"));
    panel->stuck = false;
    co_await wait_until([&] { return sink->idle(); });
  });
  ASSERT_EQ(panel->sent.size(), 3u);
  EXPECT_EQ(n_of(panel->sent[0]), "0" + big);
  EXPECT_EQ(panel->sent_types()[1], "note");
  EXPECT_EQ(n_of(panel->sent[2]), "last");
  // The exact text is compared as well, since n_of parses the frame and would accept any spacing.
  EXPECT_EQ(panel->sent[2], R"({"messageType": "state_update", "data": {"state": {"n": "last"}}})");
}

TEST_F(PanelSinkTest, APanelThatReadsNothingIsClosedWithOneWarning) {
  LogCapture log;
  // The limit of 30 ms is what the warning below reports as 0.03 s.
  auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s", std::chrono::milliseconds(30));
  run([&]() -> asio::awaitable<void> {
    sink->push_state(state_of("read"));
    // One state gets through first, so the panel is one that did read and then stopped.
    co_await wait_until([&] { return panel->sent.size() == 1; });
    panel->stuck = true;
    for (int i = 0; i < 50; ++i) {
      sink->push_state(state_of(std::to_string(i)));
      co_await next_turn();
    }
    co_await wait_until([&] { return sink->stalled() && sink->idle(); });
    // Pushes after the close are dropped: they are not sent, not held, and cause no second
    // warning.
    sink->push_state(state_of("after"));
    sink->push("note", "{}");
  });
  EXPECT_TRUE(panel->aborted);
  EXPECT_EQ(panel->sent.size(), 1u);
  EXPECT_EQ(sink->held_bytes(), 0u) << "nothing is kept for a closed panel";
  const auto warnings = log.messages(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Closed the panel of session s: it has read nothing for 0.03 s");
}

// A panel that reads, however slowly, is not taken for a stuck one.
TEST_F(PanelSinkTest, APanelThatTakesEachStateInTimeStaysOpen) {
  // Five pauses of 60 ms add up to 300 ms, more than the limit of 200, while each write alone
  // stays below it. The panel stays open only if the time is measured afresh for each write.
  auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s", std::chrono::milliseconds(200));
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ioc);
    for (int i = 0; i < 5; ++i) {
      panel->stuck = true;
      sink->push_state(state_of(std::to_string(i)));
      pause.expires_after(std::chrono::milliseconds(60));
      co_await pause.async_wait(asio::use_awaitable);
      panel->stuck = false;
      co_await wait_until([&] { return sink->idle(); });
    }
  });
  EXPECT_FALSE(sink->stalled());
  EXPECT_FALSE(panel->aborted);
  EXPECT_EQ(panel->sent.size(), 5u);
}

// ------------------------------------------------------------ patches

// What a panel of patches holds: the state it was last sent whole, with the
// patches after it applied; a patch that does not follow on is a gap.
struct PatchPanel {
  boost::json::value state;
  std::uint64_t version = 0;
  std::size_t fulls = 0, patches = 0, gaps = 0;

  // Returns false on a gap (the panel would ask for the full state).
  bool take(const std::string& frame) {
    boost::json::value message = boost::json::parse(frame);
    const auto& data = message.at("data").as_object();
    if (message.at("messageType") == "state_update") {
      state = data.at("state");
      version = data.at("version").to_number<std::uint64_t>();
      ++fulls;
      return true;
    }
    EXPECT_EQ(message.at("messageType"), "state_patch");
    if (data.at("base").to_number<std::uint64_t>() != version) {
      ++gaps;
      return false;
    }
    auto& timeline = state.at("history").at("timeline").as_array();
    if (const auto* cut = data.if_contains("removed_from")) timeline.resize(cut->to_number<std::size_t>());
    for (const auto& [index, node] : data.at("nodes").as_object()) {
      const std::size_t i = std::stoul(std::string(index));
      EXPECT_LE(i, timeline.size()) << "nodes come in order, none skipped past the end";
      if (i == timeline.size()) {
        timeline.push_back(node);
      } else {
        timeline[i] = node;
      }
    }
    // Looked up afresh each time: a reference into `state` does not survive
    // an assignment through its operator[].
    for (const auto& [key, value] : data.at("fields").as_object()) {
      if (key == "current_index") {
        state.at("history").as_object()["current_index"] = value;
      } else {
        state.as_object()[key] = value;
      }
    }
    version = data.at("version").to_number<std::uint64_t>();
    ++patches;
    return true;
  }
};

// Random edits of the kinds a session makes, each followed by a push; the
// panel sometimes reads nothing for a while, so that patches are merged.
// What it holds after each push it read is the full state, always.
TEST_F(PanelSinkTest, APatchStreamRebuildsTheFullStateAtEveryStep) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::set<const HistoryNode*> running;
    StateTextWriter writer([&](const HistoryNode& n) { return running.count(&n) > 0; });
    writer.track_changes(true);
    auto state = std::make_shared<FullState>();
    state->history = History::from_empty();
    HistoryNodePtr streaming;
    auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s", server::kDefaultPanelStallTimeout, true);
    PatchPanel model;
    std::size_t read = 0;
    int edits = 0;
    auto add = [&](std::int64_t depth, bool run) {
      auto step = make_record<Step>();
      step->description = "node " + std::to_string(edits);
      auto node = HistoryNode::make(step, depth, nullptr, run);
      if (!run) node->observation = make_record<TextObservation>("done " + std::to_string(edits));
      state->history->add_node(node);
      if (run) {
        if (streaming) {
          streaming->active = false;
          running.erase(streaming.get());
        }
        streaming = node;
        running.insert(node.get());
      }
    };
    const std::vector<std::function<void()>> kinds = {
        // a step streams a piece
        [&] {
          if (streaming) streaming->step->description = streaming->step->description.value_or("") + " piece";
        },
        // a step is appended (finished, or running from now on)
        [&] { add(pick(3) == 0 ? 1 : 0, pick(2) == 0); },
        // the user deletes an entry: the engine marks it
        [&] {
          auto& t = state->history->timeline;
          if (t.empty()) return;
          auto& node = t[pick(t.size())];
          node->deleted = true;
          node->active = false;
          node->step->hide = true;
          writer.invalidate(node.get());
        },
        // the history is rewound: the current node and its sub-steps go
        [&] {
          auto& h = *state->history;
          if (h.timeline.empty()) return;
          h.current_index = static_cast<std::int64_t>(pick(h.timeline.size()));
          if (pick(2) == 0) {
            h.remove_current_and_substeps();
            h.current_index = std::min<std::int64_t>(h.current_index, static_cast<std::int64_t>(h.timeline.size()) - 1);
          } else {
            h.pop_step(h.current_index);
          }
        },
        // a script sets a field of an old node's step, telling nobody
        [&] {
          auto& t = state->history->timeline;
          if (t.empty()) return;
          t[pick(t.size())]->step->set("description", Value("set by a script " + std::to_string(edits)));
        },
        // the other fields
        [&] { state->active = !state->active; },
        [&] { state->user_input_queue.push_back("queued " + std::to_string(edits)); },
        // the user clears the history
        [&] {
          if (pick(4) != 0) return;
          state->history = History::from_empty();
          running.clear();
          streaming = nullptr;
        },
    };
    run([&]() -> asio::awaitable<void> {
      for (edits = 0; edits < 300; ++edits) {
        if (pick(10) == 0) panel->stuck = !panel->stuck;
        kinds[pick(kinds.size())]();
        sink->push_state(writer.write(*state));
        if (panel->stuck) continue;
        co_await wait_until([&] { return sink->idle(); });
        for (; read < panel->sent.size(); ++read)
          if (!model.take(panel->sent[read])) sink->request_full_state();
        co_await wait_until([&] { return sink->idle(); });
        for (; read < panel->sent.size(); ++read) EXPECT_TRUE(model.take(panel->sent[read]));
        // Named, not a temporary in the condition, which g++ 12 mishandles in a coroutine.
        const boost::json::value expected = boost::json::parse(state->to_json_text());
        if (model.state != expected) {
          ADD_FAILURE() << "seed " << seed << ", edit " << edits << ": the panel holds "
                        << boost::json::serialize(model.state) << "\nnot " << state->to_json_text();
          co_return;
        }
      }
      panel->stuck = false;
      co_await wait_until([&] { return sink->idle(); });
    });
    EXPECT_EQ(model.fulls, 1u) << "only the first state goes whole";
    EXPECT_GT(model.patches, 100u);
    EXPECT_EQ(model.gaps, 0u);
    panel->sent.clear();
  }
}

// A patch that does not follow what the panel was sent (another writer's, a
// state written while the panel had none) goes as the full state; a panel
// that asks gets the latest whole, with its version.
TEST_F(PanelSinkTest, AGapGivesTheFullState) {
  auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s", server::kDefaultPanelStallTimeout, true);
  StateTextWriter writer;
  writer.track_changes(true);
  auto state = std::make_shared<FullState>();
  state->history = History::from_empty();
  run([&]() -> asio::awaitable<void> {
    sink->push_state(writer.write(*state));  // version 1, whole
    co_await wait_until([&] { return sink->idle(); });
    writer.write(*state);  // version 2, never pushed
    state->active = true;
    sink->push_state(writer.write(*state));  // version 3: its base is 2
    co_await wait_until([&] { return sink->idle(); });
    state->active = false;
    sink->push_state(writer.write(*state));  // version 4 follows 3
    co_await wait_until([&] { return sink->idle(); });
    sink->request_full_state();
    co_await wait_until([&] { return sink->idle(); });
  });
  ASSERT_EQ(panel->sent_types(),
            (std::vector<std::string>{"state_update", "state_update", "state_patch", "state_update"}));
  const auto versions = [&](std::size_t i) {
    return boost::json::parse(panel->sent[i]).at("data").at("version").to_number<std::uint64_t>();
  };
  EXPECT_EQ(versions(0), 1u);
  EXPECT_EQ(versions(1), 3u);
  EXPECT_EQ(boost::json::parse(panel->sent[2]).at("data").at("base"), 3);
  EXPECT_EQ(versions(3), 4u);
  EXPECT_EQ(boost::json::parse(panel->sent[3]).at("data").at("state"), boost::json::parse(state->to_json_text()));
}

// A panel that did not ask for patches gets today's state_update, byte for
// byte, whatever the writer knows of the changes.
TEST_F(PanelSinkTest, APanelWithoutPatchesGetsWholeStatesAsBefore) {
  auto sink = std::make_shared<PanelSink>(panel, ioc.get_executor(), "s");
  StateTextWriter writer;
  auto state = std::make_shared<FullState>();
  state->history = History::from_empty();
  std::vector<std::string> expected;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      state->history->add_node(HistoryNode::make(make_record<Step>(), 0, nullptr, false));
      state->active = i % 2 == 0;
      sink->push_state(writer.write(*state));
      expected.push_back(R"({"messageType": "state_update", "data": {"state": )" + state->to_json_text() + "}}");
      co_await wait_until([&] { return sink->idle(); });
    }
    sink->request_full_state();  // means nothing to such a panel
    co_await wait_until([&] { return sink->idle(); });
  });
  EXPECT_EQ(panel->sent, expected);
}

}  // namespace
}  // namespace tavrel::testing
