// The autopilot: the step runner with its failure path and retry, the run
// loop, inputs, rewinding, deleting and clearing. Every push of every test is
// checked against a fresh serialisation of the state (stale_pushes).

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/llm/errors.h"
#include "libs/util/async/async_task.h"
#include "libs/util/text/error_format.h"
#include "plugins/steps/core_steps.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Adds to the engine fixture a way to start work that stays suspended while the test goes on, and
// a typed look at a node's error. Tests await work that ends by itself through `run`, and use
// `spawn` with `run_until` for steps that wait for a retry, an answer or a flag.
class AutopilotTest : public EngineTest {
 protected:
  // Starts `op` as a task of its own (as the panel's handlers do).
  void spawn(std::function<asio::awaitable<void>()> op) {
    // The closure holds `op` by value, and co_spawn keeps the closure until the coroutine ends, so
    // the callable outlives this call. What the caller captured by reference must live as long
    // too. With `detached` an exception leaving `op` is dropped, so a test that expects one must
    // catch it inside `op`.
    asio::co_spawn(ioc, [op]() -> asio::awaitable<void> { co_await op(); }, asio::detached);
  }
  std::shared_ptr<InternalErrorObservation> error_of(std::size_t i) const {
    // Null both when the node has no observation yet and when it has one of another kind, so the
    // result serves directly as a wait condition. The node itself must exist: conditions that may
    // run earlier check the timeline size first.
    return std::dynamic_pointer_cast<InternalErrorObservation>(node(i)->observation);
  }
};

TEST_F(AutopilotTest, DisallowedStepAddsNoNodeAndSendsNoEvent) {
  // The list holds the step's kind; the step's own name is "x" and plays no part in the match.
  config->disallowed_steps = std::vector<std::string>{"ScriptStep"};
  const auto events = telemetry_events("step run");
  const auto pushed = pushes.size();
  // Starts as a real object, so the null checked below can only have come from the call.
  ObservationPtr result = std::make_shared<Observation>();
  run([&]() -> asio::awaitable<void> { result = co_await autopilot->_run_singular_step(script_step("x")); });
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(autopilot->history->timeline.empty());
  EXPECT_EQ(telemetry_events("step run"), events);
  EXPECT_EQ(pushes.size(), pushed);
}

TEST_F(AutopilotTest, SuccessfulStepRecordsItsObservationAndDescription) {
  auto step = script_step("ok", [](AbstractTavrelSDK&, ScriptStep& self) -> asio::awaitable<ObservationPtr> {
    self.description = "did it";
    co_return std::make_shared<TextObservation>("done");
  });
  // Counters are compared with their value before the step, so events from the fixture's set-up do
  // not matter.
  const auto events = telemetry_events("step run");
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); });
  run_until([&] { return !node(0)->active; });
  ASSERT_EQ(names(), std::vector<std::string>{"ok"});
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(node(0)->observation)->text, "done");
  EXPECT_EQ(node(0)->depth, 0);
  EXPECT_EQ(telemetry_events("step run"), events + 1);
  EXPECT_EQ(autopilot->step_depth(), 0);
  EXPECT_FALSE(autopilot->active());
}

// One way for a step to fail, with what the user sees and what the log holds. `error` throws when
// called; `log_start` is only the beginning of the logged text, after the fixed first line,
// because a stack trace may follow.
struct FailureCase {
  const char* label;
  std::function<void()> error;
  std::string title;  // shown
  std::string text;   // shown
  std::string log_start;
};

TEST_F(AutopilotTest, SubStepChangedByItsRunningParentIsPushedAsItIsNow) {
  // A step may change a sub-step it ran after that sub-step finished (a chat
  // growing a message); the push must not serve the sub-step's old text.
  StepPtr child = script_step("child");
  // The lambda shares ownership of `child`, so the writes below reach the very object that node 1
  // holds, after its run has ended.
  auto parent = script_step("parent", [child](AbstractTavrelSDK& sdk, ScriptStep&) -> asio::awaitable<ObservationPtr> {
    co_await sdk.run_step(child);
    // Two texts are needed: the push of "one" gives any stored text of the child a chance to be
    // kept, and the next push shows whether "one two" replaced it.
    for (const char* text : {"one", "one two"}) {
      child->description = text;
      co_await sdk.update_ui();
    }
    co_return nullptr;
  });
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(parent); });
  ASSERT_EQ(names(), (std::vector<std::string>{"parent", "child"}));
  bool seen = false;
  // The quotes are part of the search, so it matches a whole JSON string and not a piece of a
  // longer one.
  for (const auto& text : pushes) seen = seen || text.find("\"one two\"") != std::string::npos;
  EXPECT_TRUE(seen);
  // stale_pushes (checked at tear-down) holds every push to the state it came from.
}

// An error with an empty message. There is nothing to show from it, so the user gets the general
// sentence, while the log still names the type.
struct Silent : std::exception {
  const char* what() const noexcept override { return ""; }
};

TEST_F(AutopilotTest, FailingStepShowsTitleAndTextAndHidesItsSubSteps) {
  // The user is shown the error in their words; the log keeps its C++ kind.
  const std::vector<FailureCase> cases = {
      {"custom", [] { throw TavrelCustomException("what went wrong", "Custom title"); }, "Custom title",
       "what went wrong", "what went wrong\nCustom title"},
      {"plain", [] { throw std::runtime_error("plain failure"); }, "plain failure", "plain failure",
       "std::runtime_error: plain failure\nplain failure"},
      {"traced",
       [] { throw_with_trace(std::invalid_argument("Context provider with title file not found")); },
       "Context provider with title file not found", "Context provider with title file not found",
       "std::invalid_argument: Context provider with title file not found\nStack trace"},
      {"no message", [] { throw Silent(); }, "An unexpected error occurred in the Tavrel server.",
       "An unexpected error occurred in the Tavrel server.", "(anonymous namespace)::Silent: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty timeline, so the parent is at index 0 and its child at index
    // 1 every time, though the previous case's run was left waiting.
    run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });
    LogCapture log;
    auto error = c.error;
    auto parent = script_step("parent", [error](AbstractTavrelSDK& sdk, ScriptStep&) -> asio::awaitable<ObservationPtr> {
      // The child finishes before the error is thrown, so there is a sub-step in the timeline for
      // the failure path to hide.
      co_await sdk.run_step(script_step("child"));
      error();
      co_return nullptr;
    });
    // Hidden beforehand, so the check below proves that failing turns the flag off.
    parent->hide = true;
    // A failed step keeps its run open until a retry or a delete, so awaiting it through `run`
    // would not come back.
    spawn([&, parent]() -> asio::awaitable<void> { co_await autopilot->run_from_step(parent); });
    // The size is tested before `error_of(0)`, which needs the node to exist. Inactivity matters
    // as well: it shows the failure path has gone as far as its wait for the user.
    run_until([&] { return !autopilot->active() && autopilot->history->timeline.size() == 2 && error_of(0); });
    EXPECT_EQ(names(), (std::vector<std::string>{"parent", "child"}));
    EXPECT_EQ(error_of(0)->title, c.title);
    EXPECT_EQ(error_of(0)->error, c.text);
    EXPECT_EQ(pushes.back().find("std::"), std::string::npos) << pushes.back();
    EXPECT_FALSE(node(0)->active);
    EXPECT_FALSE(node(0)->step->hide) << "a failed step shows even when it was hidden";
    EXPECT_TRUE(node(1)->step->hide) << "its sub-steps are hidden";
    EXPECT_EQ(node(1)->depth, node(0)->depth + 1);
    ASSERT_FALSE(log.messages(LogLevel::Error).empty());
    // `rfind` with position 0 can only match at the start, so this is a starts-with test. For
    // "plain" the log must begin "Error while running step: \nstd::runtime_error: plain failure".
    EXPECT_EQ(log.messages(LogLevel::Error).back().rfind("Error while running step: \n" + c.log_start, 0), 0u)
        << log.messages(LogLevel::Error).back();
    // Leave the run waiting; the next case clears the history.
  }
}

TEST_F(AutopilotTest, CustomExceptionWithStepRunsItOneLevelDeeper) {
  auto step = failing_step("fails", [] {
    // The third argument is a step to run as a follow-up to the failure; the lambda is called on
    // the spot to build it. The failing step is at depth 0 and the message becomes node 1 at depth
    // 1.
    throw TavrelCustomException("msg", "title", [] {
      auto m = make_record<MessageStep>();
      m->message = "a suggestion";
      return m;
    }());
  });
  spawn([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(step); });
  run_until([&] { return autopilot->history->timeline.size() == 2 && !autopilot->active(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"fails", "Message"}));
  EXPECT_EQ(node(1)->depth, 1);
  EXPECT_TRUE(error_of(0));
}

TEST_F(AutopilotTest, RetryRunsACopyAtTheSameDepthAndRestoresTheDepthCount) {
  int runs = 0;
  auto failing = failing_step("flaky", [] { throw std::runtime_error("first time"); });
  // The retry runs a copy of the step, and the copy carries the same pointer, so one counter sees
  // both runs: 1 after the failure, 2 after the retry.
  std::static_pointer_cast<ScriptStep>(failing)->runs = &runs;
  // Set so that three states can be told apart: the failure shows the node, the retry hides it
  // again, and the copy starts from this original value rather than from the changed one.
  failing->hide = true;
  // Returning the inner result lets the test see that the retry's observation comes out of the
  // same suspended `run_step` call, passes through "outer" and ends in `seen`.
  auto outer = script_step("outer", [failing](AbstractTavrelSDK& sdk, ScriptStep&) -> asio::awaitable<ObservationPtr> {
    co_return co_await sdk.run_step(failing);
  });
  bool finished = false;
  ObservationPtr seen;
  spawn([&]() -> asio::awaitable<void> {
    seen = co_await autopilot->_run_singular_step(outer);
    finished = true;
  });
  run_until([&] { return runs == 1 && !autopilot->active() && error_of(1); });
  // The count is of open steps, one for "outer" and one for "flaky". A step that waits for a retry
  // has not been left yet.
  EXPECT_EQ(autopilot->step_depth(), 2) << "the failed step's run is still open";
  EXPECT_FALSE(node(1)->step->hide);

  // This only wakes the suspended run; the copy, and then "outer", finish in the task spawned
  // above, hence the separate wait for `finished`.
  run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(1); });
  run_until([&] { return finished; });
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(names(), (std::vector<std::string>{"outer", "flaky", "flaky"}));
  EXPECT_EQ(node(1)->depth, 1);
  EXPECT_EQ(node(2)->depth, 1) << "the copy runs at the failed step's depth";
  EXPECT_TRUE(node(1)->step->hide) << "retry hides the failed node";
  EXPECT_TRUE(node(2)->step->hide) << "the copy keeps the step's own hide flag";
  EXPECT_NE(node(1)->step, node(2)->step);
  // The first failure stays on its own node; the copy's result goes to node 2.
  EXPECT_TRUE(error_of(1));
  EXPECT_EQ(std::dynamic_pointer_cast<TextObservation>(seen)->text, "recovered");
  EXPECT_EQ(autopilot->step_depth(), 0);
}

TEST_F(AutopilotTest, RetryAndInputReachOnlyAStepWaitingForThemThen) {
  // Sent for entries that wait for nothing, then the history is cleared; the
  // steps that later wait at the same index wait for signals of their own.
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(script_step("done")); });
  // The step at index 0 ended normally, so no run waits here. The signal must vanish rather than
  // be kept for whichever step gets index 0 next.
  run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(0); });
  EXPECT_FALSE(node(0)->step->hide) << "nothing to retry: the entry stays";
  autopilot->give_user_input("old answer", 0);
  // Clearing makes the next step take index 0 again, the same index the two early signals were
  // sent to.
  run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });

  int runs = 0;
  auto failing = failing_step("flaky", [] { throw std::runtime_error("first time"); });
  std::static_pointer_cast<ScriptStep>(failing)->runs = &runs;
  spawn([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(failing); });
  run_until([&] { return error_of(0) && !autopilot->active(); });
  // Gives queued work a turn, so that a retry wrongly carried over from before would have run by
  // the time `runs` is checked.
  run([&]() -> asio::awaitable<void> { co_await next_turn(); });
  EXPECT_EQ(runs, 1) << "not retried before the user asks";
  EXPECT_EQ(names(), std::vector<std::string>{"flaky"});
  // Deleting ends the run that waits for a retry, so the depth count is back at zero before the
  // second half of the test.
  run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(0); });
  run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });

  // Optional, so that "no answer yet" differs from an empty answer.
  std::optional<std::string> answer;
  auto asks = script_step("asks", [&](AbstractTavrelSDK& sdk, ScriptStep&) -> asio::awaitable<ObservationPtr> {
    answer = co_await sdk.wait_for_user_input();
    co_return nullptr;
  });
  spawn([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(asks); });
  run_until([&] { return autopilot->history->timeline.size() == 1 && !autopilot->active(); });
  run([&]() -> asio::awaitable<void> { co_await next_turn(); });
  EXPECT_FALSE(answer) << "an answer given before the step asked is not its answer";
  // The step is waiting by now, as the session was inactive above, so this answer is the one that
  // wakes it.
  autopilot->give_user_input("new answer", 0);
  run_until([&] { return answer.has_value(); });
  EXPECT_EQ(*answer, "new answer");
}

TEST_F(AutopilotTest, StepFailingAfterItsNodeWasDeletedLeavesNoErrorNode) {
  bool release = false;
  auto step = script_step("slow", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
    // Holds the step open in the middle of its run, so the delete surely comes before the throw.
    co_await wait_until([&] { return release; });
    throw std::runtime_error("too late");
  });
  LogCapture log;
  bool finished = false;
  spawn([&]() -> asio::awaitable<void> {
    // The step runner is called directly and must return normally: the late error of a deleted
    // node is neither kept for a retry nor logged as an error.
    co_await autopilot->_run_singular_step(step);
    finished = true;
  });
  run_until([&] { return autopilot->history->timeline.size() == 1; });
  run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(0); });
  release = true;
  run_until([&] { return finished; });
  EXPECT_TRUE(node(0)->deleted);
  EXPECT_FALSE(node(0)->observation);
  EXPECT_TRUE(log.messages(LogLevel::Error).empty());
  EXPECT_EQ(autopilot->step_depth(), 0);
  // A second step shows that the deleted one gave back its level: had the count stayed at 1, this
  // node would be at depth 1.
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(script_step("next")); });
  EXPECT_EQ(node(1)->depth, 0);
}

TEST_F(AutopilotTest, DeletingAFailedStepThatWaitsForARetryEndsItsRun) {
  int runs = 0;
  auto failing = failing_step("flaky", [] { throw std::runtime_error("first time"); });
  std::static_pointer_cast<ScriptStep>(failing)->runs = &runs;
  bool finished = false;
  spawn([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(failing);
    finished = true;
  });
  run_until([&] { return error_of(0) && !autopilot->active(); });
  // The delete must wake the suspended run as well as mark the node. Otherwise the run would never
  // finish and its level would stay counted for later steps.
  run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(0); });
  run_until([&] { return finished; });
  EXPECT_EQ(runs, 1) << "deleting is no retry";
  EXPECT_EQ(autopilot->step_depth(), 0);
  EXPECT_FALSE(autopilot->active());

  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(script_step("next")); });
  ASSERT_EQ(names(), (std::vector<std::string>{"flaky", "next"}));
  EXPECT_EQ(node(1)->depth, 0);

  // Rewinding to the start replays the deleted step as a future step; the
  // entry after it is no sub-step of it and stays.
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_refinement_input("again", 0); });
  // Three entries: the new input at index 0, followed by the replayed "flaky" and "next". If
  // "next" were taken for a sub-step of the deleted entry, it would be missing here.
  ASSERT_EQ(autopilot->history->timeline.size(), 3u) << ::testing::PrintToString(names());
  EXPECT_EQ(names()[1], "flaky");
  EXPECT_EQ(names()[2], "next");
  EXPECT_EQ(node(2)->depth, 0);
}

TEST_F(AutopilotTest, SecondMainInputWaitsInTheQueueAndRunsAfterTheFirst) {
  bool release = false;
  int policy_calls = 0;
  auto policy = make_record<ScriptPolicy>();
  // The policy is asked again after each step, and a null answer ends the run. Looking at the name
  // of the current entry makes it answer a user input once and stop after its own "answer" step.
  policy->choose = [&](const TavrelConfig&, const History& h) -> StepPtr {
    // Answer each user input once with a step that waits for `release`.
    if (h.get_current()->step->name != "User Input") return nullptr;
    ++policy_calls;
    return script_step("answer", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
      co_await wait_until([&] { return release; });
      co_return nullptr;
    });
  };
  autopilot->policy = policy;
  spawn([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("first"); });
  // Both tasks are spawned before the loop gets to run, so both inputs are queued before the first
  // is taken. That is why a push can show two entries, and later only "second" is left.
  spawn([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("second"); });
  run_until([&] { return policy_calls == 1; });
  bool queue_shown = false;
  // The state with both inputs is short-lived, so all recorded pushes are searched and not just
  // the last.
  for (const auto& state : pushed_states)
    if (state->user_input_queue == std::vector<std::string>{"first", "second"}) queue_shown = true;
  EXPECT_TRUE(queue_shown);
  EXPECT_EQ(autopilot->main_user_input_queue(), std::vector<std::string>{"second"});
  // One flag serves both answers: the first ends now, and the second finds the flag already set
  // and does not wait.
  release = true;
  run_until([&] { return autopilot->history->timeline.size() == 4 && !autopilot->active(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"User Input", "answer", "User Input", "answer"}));
  EXPECT_EQ(std::dynamic_pointer_cast<UserInputStep>(node(2)->step)->user_input, "second");
  EXPECT_TRUE(autopilot->main_user_input_queue().empty());
}

// Inputs that come while a run of the queue is going on wait for it, rather
// than starting runs beside it that nest inside it; when that run fails, they
// do not wait for the user's retry.
TEST_F(AutopilotTest, InputDuringARunningAnswerWaitsAndRunsAtTopLevelEvenWhenTheAnswerFails) {
  // The failing pass is last, because its step stays suspended and goes on counting in the depth.
  // The depth check of the other pass thus never starts with such a step still open.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the first answer fails" : "the first answer ends");
    autopilot->history = History::from_empty();
    bool release = false;
    int policy_calls = 0;
    auto policy = make_record<ScriptPolicy>();
    policy->choose = [&](const TavrelConfig&, const History& h) -> StepPtr {
      if (h.get_current()->step->name != "User Input") return nullptr;
      // Counts the call and notes whether it was the first in one go; only the first answer waits,
      // and only it can fail.
      const bool first = ++policy_calls == 1;
      // `first` is captured by value because it is a local of the policy call, which has returned
      // before the step's body runs. The other names belong to the test and may be held by
      // reference.
      return script_step("answer", [&, first](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
        if (first) co_await wait_until([&] { return release; });
        if (first && fails) throw std::runtime_error("model down");
        co_return nullptr;
      });
    };
    autopilot->policy = policy;
    spawn([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("first"); });
    // The second input is sent only once the first answer has been chosen, so it arrives during a
    // run and not together with the first input.
    run_until([&] { return policy_calls == 1; });
    spawn([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("second"); });
    run_until([&] { return autopilot->main_user_input_queue() == std::vector<std::string>{"second"}; });
    EXPECT_EQ(policy_calls, 1) << "the second input waits for the first answer";
    release = true;
    // In the failing pass "answer" still waits for a retry at this point, so reaching the second
    // policy call proves that the queue moves on without it.
    run_until([&] { return policy_calls == 2 && autopilot->history->timeline.size() == 4; });
    run_until([&] { return !autopilot->active(); });
    EXPECT_EQ(names(), (std::vector<std::string>{"User Input", "answer", "User Input", "answer"}));
    // (A failed step that waits for a retry still counts in the depth.)
    if (!fails) {
      EXPECT_EQ(node(2)->depth, 0) << "the second question is no sub-step of the first answer";
    }
    EXPECT_EQ(std::dynamic_pointer_cast<UserInputStep>(node(2)->step)->user_input, "second");
    EXPECT_EQ(error_of(1) != nullptr, fails);
  }
}

TEST_F(AutopilotTest, InputDuringASuspendedFailureStartsItsOwnRun) {
  spawn([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(failing_step("broken", [] { throw std::runtime_error("x"); }));
  });
  run_until([&] { return error_of(0) != nullptr; });
  // Awaiting through `run` is itself part of the check: the call returns although "broken" is
  // still suspended and nobody has retried it.
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("meanwhile"); });
  EXPECT_EQ(names(), (std::vector<std::string>{"broken", "User Input"}));
  EXPECT_EQ(node(1)->depth, 1) << "the suspended run's step still counts";
  EXPECT_TRUE(autopilot->main_user_input_queue().empty());
}

TEST_F(AutopilotTest, WaitingStepReceivesTheInputGivenForItsNode) {
  auto wait = make_record<WaitForUserInputStep>();
  wait->prompt = "Name?";
  spawn([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(script_step("before"));
    // A run of its own: the session is inactive only once the step waits
    // (an answer sent before that is for no waiting step, and dropped).
    co_await autopilot->run_from_step(wait);
  });
  run_until([&] { return autopilot->history->timeline.size() == 2 && !autopilot->active(); });
  // Node 0 has finished and waits for nothing, so this text must not reach the step at node 1.
  autopilot->give_user_input("wrong node", 0);
  autopilot->give_user_input("Ada", 1);
  run_until([&] { return node(1)->observation != nullptr; });
  auto result = std::dynamic_pointer_cast<TextObservation>(node(1)->observation);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Ada");
  // The description joins prompt and answer with an empty line between. The push is JSON, where a
  // line break is written as a backslash and an n, hence the two spellings. The description is set
  // after the observation, so it needs its own wait.
  run_until([&] { return wait->description == "Name?\n\n`Ada`" && !pushes.empty() &&
                         pushes.back().find("Name?\\n\\n`Ada`") != std::string::npos; });
}

// Records the order in which it is reversed.
class RecordingReversible : public RecordBase<RecordingReversible, ReversibleStep> {
 public:
  TAVREL_KIND(RecordingReversible)
  std::vector<std::string>* order = nullptr;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override { co_return nullptr; }
  // Notes the name instead of undoing anything. `order` is used without a check, so it must be set
  // before the step can be reversed and must outlive it.
  boost::asio::awaitable<void> reverse(AbstractTavrelSDK&) override {
    order->push_back(name);
    co_return;
  }
};
TAVREL_DEFINE_KIND(RecordingReversible, "tests")

TEST_F(AutopilotTest, RefinementStepsBackAndInsertsTheNewInputAtTheIndex) {
  std::vector<std::string> reversed;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto step = make_record<RecordingReversible>();
      step->name = "n" + std::to_string(i);
      step->order = &reversed;
      co_await autopilot->_run_singular_step(step);
    }
    // With five nodes the current index is 4. Going back to 2 reverses n4, n3 and n2 and leaves
    // index 1 current; the input then takes index 2, and the three nodes are replayed at 3 to 5.
    co_await autopilot->accept_refinement_input("better", 2);
  });
  EXPECT_EQ(reversed, (std::vector<std::string>{"n4", "n3", "n2"}));
  // The run goes on with the nodes stepped back over, replayed after the input.
  EXPECT_EQ(names(), (std::vector<std::string>{"n0", "n1", "User Input", "n2", "n3", "n4"}));
  EXPECT_EQ(autopilot->history->current_index, 5);
}

TEST_F(AutopilotTest, ReversingAFileSystemEditUndoesItOnDisk) {
  const std::string file = workspace / "made.txt";
  run([&]() -> asio::awaitable<void> {
    // Applying an edit through the SDK records it as a history entry, which is what gives
    // `reverse_to_index(0)` something to undo.
    co_await autopilot->tavrel_sdk->apply_filesystem_edit(std::make_shared<AddFile>(file, "content"));
  });
  ASSERT_TRUE(fs::exists(file));
  run([&]() -> asio::awaitable<void> { co_await autopilot->reverse_to_index(0); });
  EXPECT_FALSE(fs::exists(file));
  // -1 is the position before the first entry. The entry is not removed by the walk; it stays in
  // the timeline as a future step.
  EXPECT_EQ(autopilot->history->current_index, -1);
  EXPECT_TRUE(autopilot->history->has_future());
}

TEST_F(AutopilotTest, FailureWhileReversingIsLoggedAndEndsTheWalk) {
  auto restored = make_record<FileSystemEditStep>();  // never run: no reverse edit
  restored->edit = std::make_shared<AddFile>(workspace / "x", "");
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->_run_singular_step(script_step("first"));
    // Put into the history without being run, so the step has no stored edit to undo and its
    // reverse fails.
    autopilot->history->add_node(HistoryNode::make(restored, 0, nullptr, false));
    LogCapture log;
    // Returns normally: the failure is caught inside and leaves one debug message. The capture
    // starts just before, so messages of the set-up are not counted.
    co_await autopilot->reverse_to_index(0);
    EXPECT_EQ(log.messages(LogLevel::Debug).size(), 1u);
  });
  // The walk began at index 1 and stepped back to 0 while reversing the bad node. Had it gone on,
  // "first" would have been passed too and the index would be -1.
  EXPECT_EQ(autopilot->history->current_index, 0) << "the walk stopped at the failing node";
}

TEST_F(AutopilotTest, FutureStepsReplayInPlaceAfterARewind) {
  run([&]() -> asio::awaitable<void> {
    for (const char* n : {"a", "b", "c"}) co_await autopilot->_run_singular_step(script_step(n));
    // Leaves "a" at index 0 as the current entry, with "b" and "c" ahead of it as future steps.
    co_await autopilot->reverse_to_index(1);
    co_await autopilot->run_from_step(script_step("new"));
  });
  // "new" goes after "a"; then "b" and "c" are replayed as fresh nodes in order.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "new", "b", "c"}));
  // The replay moves the current index along: "new" takes 1, "b" 2 and "c" 3.
  EXPECT_EQ(autopilot->history->current_index, 3);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(node(i)->active);
}

TEST_F(AutopilotTest, ClearingTheHistoryWhileAStepRunsLeavesTheNewHistoryAlone) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the step fails" : "the step succeeds");
    bool release = false;
    bool finished = false;
    auto step = script_step("long", [&, fail](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
      co_await wait_until([&] { return release; });
      if (fail) throw std::runtime_error("after the clear");
      co_return std::make_shared<TextObservation>("late");
    });
    spawn([&]() -> asio::awaitable<void> {
      co_await autopilot->run_from_step(step);
      finished = true;
    });
    run_until([&] { return autopilot->history->timeline.size() == 1; });
    // The clear happens while the step is suspended in its wait. When it ends, its observation or
    // error belongs to a timeline that is gone, and index 0 of the new one must not be touched.
    run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });
    release = true;
    run_until([&] { return finished; });
    EXPECT_TRUE(autopilot->history->timeline.empty());
    // The step still has to give back its level after the clear, whether it succeeds or throws.
    EXPECT_EQ(autopilot->step_depth(), 0);
  }
}

TEST_F(AutopilotTest, RequestHaltWhileIdleReturnsAtOnce) {
  // With no run going on, nobody would come to lower the flag, so a request that waited for that
  // would never return.
  run([&]() -> asio::awaitable<void> { co_await autopilot->_request_halt(); });
  EXPECT_FALSE(autopilot->should_halt());
}

TEST_F(AutopilotTest, HaltStopsTheRunBeforeItsNextStep) {
  bool release = false;
  auto policy = make_record<ScriptPolicy>();
  policy->choose = [](const TavrelConfig&, const History& h) -> StepPtr {
    // Without a halt the policy would add steps until there are five entries, so a timeline with
    // only "slow" shows that the halt took effect.
    return h.timeline.size() < 5 ? script_step("more") : nullptr;
  };
  autopilot->policy = policy;
  spawn([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(script_step("slow", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
      co_await wait_until([&] { return release; });
      co_return nullptr;
    }));
  });
  run_until([&] { return autopilot->active() && !autopilot->history->timeline.empty(); });
  bool halted = false;
  // The request returns only when the run has stopped, and the run cannot stop before `release` is
  // set below, so it needs a task of its own.
  spawn([&]() -> asio::awaitable<void> {
    co_await autopilot->_request_halt();
    halted = true;
  });
  // The flag must be up before "slow" is released; otherwise the run could reach its next step
  // before the request is seen.
  run_until([&] { return autopilot->should_halt(); });
  release = true;
  run_until([&] { return halted; });
  EXPECT_EQ(names(), std::vector<std::string>{"slow"});
  // The flag is lowered again once the run has stopped, so that it does not stop the next run.
  EXPECT_FALSE(autopilot->should_halt());
}

TEST_F(AutopilotTest, ManualEditsAreRecordedBeforeTheNextStep) {
  workspace.put("f.txt", "abc");
  auto edit = std::make_shared<FileEditWithFullContents>(
      std::make_shared<FileEdit>(workspace / "f.txt", Range{{0, 1}, {0, 2}}, "X"), "abc");
  // Only hands over the edits. Their entry is made when the next step starts, which puts it before
  // "next", and it is closed by then, so both are at depth 0.
  autopilot->handle_manual_edits({edit});
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(script_step("next")); });
  EXPECT_EQ(names(), (std::vector<std::string>{"ManualEditStep", "next"}));
  EXPECT_EQ(node(0)->depth, 0);
  EXPECT_EQ(node(1)->depth, 0);
}

TEST_F(AutopilotTest, CommandOutputRunsTheTracebackStepOncePerReaderThatFindsOne) {
  auto entry = std::make_shared<OnTracebackSteps>();
  // The config names a kind and its parameters rather than a ready step; the step to run is made
  // from them when a traceback is found.
  entry->step = KindRef<Step>{&MessageStep::kind_info()};
  entry->params = boost::json::object{{"message", "seen"}};
  config->on_traceback = std::vector<std::shared_ptr<OnTracebackSteps>>{entry};
  // Each output with the number of entries it should add. The second has the shape of a Python
  // traceback and the third that of a JavaScript one, so each is found by one reader and adds one
  // step.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"all good\n", 0},
      {"Traceback (most recent call last):\n  File \"a.py\", line 1, in <module>\nValueError: bad\n", 1},
      {"TypeError: x is undefined\n    at main (/app/index.js:3:5)\n", 1},
  };
  for (const auto& [output, runs] : cases) {
    run([&]() -> asio::awaitable<void> {
      co_await autopilot->clear_history();
      co_await autopilot->handle_command_output(output);
    });
    EXPECT_EQ(autopilot->history->timeline.size(), runs) << output;
  }
}

TEST_F(AutopilotTest, DeleteAndRetryOfAMissingIndexFailClearly) {
  // The timeline is empty, so 3 is past its end, and -1 below is before its start. `run` passes
  // the exception on to the caller, which `spawn` would not.
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(3); }), std::out_of_range);
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(-1); }), std::out_of_range);
}

TEST_F(AutopilotTest, DescriptionFailureIsShownAsAnErrorStep) {
  // A step whose describe fails: the medium model has no scripted reply.
  auto shell = make_record<ShellCommandsStep>();
  shell->cmds = {"ls"};
  // The command itself gets a reply and succeeds, so the description is the only thing left to
  // fail.
  ide->script("runCommand", {{"output", "file"}});
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(shell); });
  run_until([&] { return autopilot->history->timeline.size() == 2; });
  EXPECT_EQ(node(1)->step->name, "Error in the Tavrel server");
  // The error's node is added before its observation is set, so the two are waited for in turn.
  run_until([&] { return error_of(1) != nullptr; });
  EXPECT_NE(error_of(1)->error.find("no reply"), std::string::npos) << error_of(1)->error;
}

// ---------------------------------------------------------------- a peer's repeated failures

std::exception_ptr failure_of(auto error) { return std::make_exception_ptr(error); }

// A peer's failure shows on the node of its last one, counted, only when it
// is the same failure, from the same peer, soon enough, and that node still
// shows it.
TEST_F(AutopilotTest, APeersRepeatedFailureCountsOnTheNodeOfTheLastOne) {
  const std::string plain = "Error in the Tavrel server";
  // One second failure that follows the first, which is always `bad` from "IDE". `counted` tells
  // whether it should raise the count on node 0 or get a node of its own.
  struct Case {
    const char* label;
    std::function<void()> between;  // done after the first failure shows
    std::string peer;
    std::exception_ptr second;
    bool counted;
  };
  // The exception pointer keeps the concrete type, so a runtime_error and an out_of_range with the
  // same text remain different failures. The first row makes its own "bad", which shows that equal
  // failures count as repeats even when they are separate objects.
  const auto bad = failure_of(std::runtime_error("bad"));
  const std::vector<Case> cases = {
      {"same failure, same peer", [] {}, "IDE", failure_of(std::runtime_error("bad")), true},
      {"another text", [] {}, "IDE", failure_of(std::runtime_error("worse")), false},
      {"another kind, same text", [] {}, "IDE", failure_of(std::out_of_range("bad")), false},
      {"another peer", [] {}, "panel", bad, false},
      {"no peer", [] {}, "", bad, false},
      {"after the window", [&] { autopilot->error_repeat_window = std::chrono::seconds(0); }, "IDE", bad, false},
      {"after the node was deleted",
       [&] { run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(0); }); }, "IDE", bad, false},
      {"after a retry",
       [&] {
         run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(0); });
         // The retried failure fails again as node 1. Node 0 no longer shows the error, so the
         // next failure must not be counted there.
         run_until([&] { return autopilot->history->timeline.size() == 2 && error_of(1); });
       },
       "IDE", bad, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });
    // The row that sets the window to zero would otherwise affect the rows after it.
    autopilot->error_repeat_window = std::chrono::seconds(10);
    spawn([&]() -> asio::awaitable<void> { co_await autopilot->show_error(bad, "IDE"); });
    run_until([&] { return error_of(0) != nullptr; });
    c.between();
    // Read after `between`, as that may add nodes: normally 1, but 2 after a retry. The new node's
    // index is then equal to `before`.
    const std::size_t before = autopilot->history->timeline.size();
    // The values are copied out so that the task can keep its own, since it may stay suspended
    // after this pass of the loop has ended.
    const std::exception_ptr second = c.second;
    const std::string peer = c.peer;
    spawn([=, this]() -> asio::awaitable<void> { co_await autopilot->show_error(second, peer); });
    if (c.counted) {
      // The count includes the first failure, so the first repeat shows as 2.
      run_until([&] { return error_of(0)->title == plain + " (\u00d72)"; });
      EXPECT_EQ(autopilot->history->timeline.size(), before);
      EXPECT_NE(error_of(0)->error.find("bad"), std::string::npos) << "the text stays";
    } else {
      // The size is checked first, because `error_of(before)` needs the new last node to exist.
      run_until([&] { return autopilot->history->timeline.size() == before + 1 && error_of(before); });
      EXPECT_EQ(error_of(before)->title, plain);
      EXPECT_EQ(error_of(0)->title, plain);
    }
  }
}

TEST_F(AutopilotTest, ABurstOfRepeatsIsOneNodeAndAFewPushes) {
  const auto bad = failure_of(std::invalid_argument("The data of x must be an object"));
  for (int i = 0; i < 1000; ++i) spawn([&]() -> asio::awaitable<void> { co_await autopilot->show_error(bad, "IDE"); });
  // Spawning has only queued the tasks and the loop has not run since, so this is the number of
  // pushes before the burst.
  const std::size_t pushed = pushes.size();
  run_until([&] { return error_of(0) && error_of(0)->title == "Error in the Tavrel server (\u00d71000)"; });
  EXPECT_EQ(autopilot->history->timeline.size(), 1u);
  EXPECT_LT(pushes.size() - pushed, 50u) << "the state is not pushed once per repeat";
  // The pushed JSON writes the multiplication sign as an escape, hence the doubled backslash.
  // Pushes are joined together during the burst, but the last one must still carry the final
  // number.
  EXPECT_NE(pushes.back().find("Error in the Tavrel server (\\u00d71000)"), std::string::npos)
      << "the last count is pushed";
}

TEST_F(AutopilotTest, MainInputsBeyondTheQueueLimitAreRefused) {
  autopilot->max_queued_inputs = 2;
  bool release = false;
  auto policy = make_record<ScriptPolicy>();
  policy->choose = [&](const TavrelConfig&, const History& h) -> StepPtr {
    if (h.get_current()->step->name != "User Input") return nullptr;
    return script_step("answer", [&](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
      co_await wait_until([&] { return release; });
      co_return nullptr;
    });
  };
  autopilot->policy = policy;
  std::vector<std::string> refused;
  // The tasks start in this order before the first input is taken from the queue. "first" and
  // "second" fill the two places, so "third" and "fourth" are refused.
  for (const char* input : {"first", "second", "third", "fourth"}) {
    spawn([&, input]() -> asio::awaitable<void> {
      // Caught inside the task, because an exception that left it would be dropped unseen.
      try {
        co_await autopilot->accept_user_input(input);
      } catch (const InputQueueFull& e) {
        refused.push_back(std::string(input) + ": " + e.what());
      }
    });
  }
  run_until([&] { return refused.size() == 2; });
  EXPECT_NE(refused[0].find("third: This input was not taken: 2 inputs are already waiting"), std::string::npos)
      << refused[0];
  EXPECT_EQ(refused[1].substr(0, 7), "fourth:");
  // A refused input must not appear even for a moment, so every recorded push is checked.
  for (const auto& state : pushed_states) EXPECT_LE(state->user_input_queue.size(), 2u);
  release = true;
  run_until([&] { return autopilot->history->timeline.size() == 4 && !autopilot->active(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"User Input", "answer", "User Input", "answer"}));
  // `release` is still set, so the answer ends at once and the call can be awaited. It adds a
  // "User Input" and an "answer", which makes 6 entries.
  run([&]() -> asio::awaitable<void> { co_await autopilot->accept_user_input("later"); });
  EXPECT_EQ(autopilot->history->timeline.size(), 6u) << "an emptied queue takes inputs again";
}

TEST_F(AutopilotTest, AFailedPanelOperationIsShownInTheUsersWords) {
  // Selecting an item of a provider the session does not have, as the panel's
  // handler runs it.
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    // The operation runs as a task of its own, so its exception does not reach this coroutine. It
    // goes to the callback, which turns it into an error entry in the timeline.
    create_async_task(autopilot->tasks(), autopilot->select_context_item("file-a", ""),
                      [a = autopilot](std::exception_ptr e) { return a->show_error(e); });
    co_return;
  });
  run_until([&] { return !autopilot->history->timeline.empty() && error_of(0); });
  EXPECT_EQ(node(0)->step->name, "Error in the Tavrel server");
  EXPECT_EQ(error_of(0)->title, "Error in the Tavrel server");
  EXPECT_EQ(error_of(0)->error, "Context provider with title file not found\n");
  for (const auto& text : pushes) EXPECT_EQ(text.find("std::"), std::string::npos) << text;
  // A failure shown this way is logged as critical, while a failing step is logged as an error.
  ASSERT_FALSE(log.messages(LogLevel::Critical).empty());
  EXPECT_NE(log.messages(LogLevel::Critical).front().find("std::invalid_argument"), std::string::npos)
      << "the log keeps the error's kind";
}

// ---------------------------------------------------------------- full state text

TEST_F(AutopilotTest, PushReusesTheTextOfFinishedNodesAndRewritesTheRunningOne) {
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await autopilot->_run_singular_step(script_step("s" + std::to_string(i)));
  });
  // Descriptions arrive after a step has ended. One that came during the streaming below would
  // rightly change a finished node's text and spoil the comparison.
  run_until([&] { return node(2)->step->description.has_value(); });
  std::vector<StateTextPtr> texts;
  // The texts are kept alive for the whole test, so that the pieces of two different pushes can be
  // compared afterwards.
  autopilot->on_update([&](std::shared_ptr<FullState>, StateTextPtr t) -> asio::awaitable<void> {
    texts.push_back(t);
    co_return;
  });
  auto streaming = script_step("stream", [](AbstractTavrelSDK& sdk, ScriptStep& self) -> asio::awaitable<ObservationPtr> {
    for (const char* piece : {"a", "b", "c"}) {
      // The description is empty at first, hence the fallback; the three pushes see "a", "ab" and
      // "abc".
      self.description = self.description.value_or("") + piece;
      co_await sdk.update_ui();
    }
    co_return nullptr;
  });
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(streaming); });
  // An assertion and not an expectation, because the unsigned subtractions below would wrap around
  // with fewer than three pushes.
  ASSERT_GE(texts.size(), 3u);
  const auto& a = texts[texts.size() - 3]->pieces;
  const auto& b = texts[texts.size() - 2]->pieces;
  // The finished nodes' pieces are the very same strings in both pushes.
  std::size_t shared = 0;
  for (const auto& piece : a)
    for (const auto& other : b)
      if (piece == other) ++shared;
  // At least one shared piece for each of the three finished steps; only the streaming node has to
  // be written anew.
  EXPECT_GE(shared, 3u);
  EXPECT_NE(texts.back()->str().find("\"description\": \"abc\""), std::string::npos);
}

TEST_F(AutopilotTest, LogsWrittenToAFinishedNodeShowInTheNextPush) {
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(script_step("a")); });
  run_until([&] { return node(0)->step->description.has_value(); });
  // The node has ended and its text may already be stored from an earlier push. Writing a log line
  // must make that text out of date, or the next push would leave the line out.
  autopilot->tavrel_sdk->write_log("a log line");
  run([&]() -> asio::awaitable<void> { co_await autopilot->tavrel_sdk->update_ui(); });
  EXPECT_NE(pushes.back().find("\"logs\": [\"a log line\"]"), std::string::npos);
}

TEST_F(AutopilotTest, SequenceNodesFollowTheirSubStepsDescriptions) {
  // `>>` joins the two into one SequentialStep, whose own node also contains its sub-steps, so
  // their descriptions appear in its text as well.
  auto seq = script_step("a") >> script_step("b");
  run([&]() -> asio::awaitable<void> { co_await autopilot->_run_singular_step(seq); });
  // Waits for the last sub-step's description and for the sequence's own, which arrive separately.
  run_until([&] {
    return std::dynamic_pointer_cast<SequentialStep>(node(0)->step)->steps[1]->description.has_value() &&
           node(0)->step->description.has_value();
  });
  // One more push after both descriptions are in place, so the check at tear-down has a state in
  // which the sequence's stored text could have gone out of date.
  run([&]() -> asio::awaitable<void> { co_await autopilot->update_subscribers(); });
  // stale_pushes (checked at tear-down) covers the sequence's embedded steps.
}

}  // namespace
