/*
 * Checks how states and other messages are queued, joined into spans and written to a panel's
 * socket. The queue cases replay short scripts of pushes and takes, and the gather cases compare
 * spans with the parts they came from. The sink tests drive a PanelSink over a fake socket whose
 * `stuck` flag holds its writes back. They wait for conditions on the sink or the socket inside a
 * coroutine, then check the recorded frames once the loop has returned.
 */
#include "server/panel_sink.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::testing
