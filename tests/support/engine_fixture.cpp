/*
 * Gives engine tests a started autopilot whose pushes are recorded, and steps whose behaviour the
 * test supplies. SetUp builds the IDE, the scripted model and the config, then hands over to
 * start_autopilot, which needs all three in place. Each push is compared with a fresh
 * serialisation and mismatches are only counted, so that tear-down reports them once.
 */
#include "support/engine_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>


namespace tavrel::testing {

namespace asio = boost::asio;

TAVREL_DEFINE_KIND(ScriptStep, "tests")
TAVREL_DEFINE_KIND(ScriptPolicy, "tests")

asio::awaitable<ObservationPtr> ScriptStep::run(AbstractTavrelSDK& sdk) {
  // Counted before the body is looked at, so a step without a body counts its runs too.
  if (runs) ++*runs;
  // A missing body and an empty function both end the run without an observation.
  if (!body || !*body) co_return nullptr;
  // Held here: the step may be removed from the history while it runs.
  std::shared_ptr<Body> held = body;
  co_return co_await (*held)(sdk, *this);
}

StepPtr script_step(std::string name, ScriptStep::Body body) {
  auto step = make_record<ScriptStep>();
  step->name = std::move(name);
  if (body) step->body = std::make_shared<ScriptStep::Body>(std::move(body));
  return step;
}

// The counter is shared by all copies of the step. With failures = 2, the first two runs call
// `error` and the third returns "recovered". `error` has to throw: if it returns, that run
// succeeds as well.
StepPtr failing_step(std::string name, std::function<void()> error, int failures) {
  auto left = std::make_shared<int>(failures);
  return script_step(std::move(name), [left, error](AbstractTavrelSDK&, ScriptStep&) -> asio::awaitable<ObservationPtr> {
    if ((*left)-- > 0) error();
    co_return std::make_shared<TextObservation>("recovered");
  });
}

void EngineTest::SetUp() {
  // The test home outlives a run: events of earlier runs are not this test's.
  std::error_code ignored;
  std::filesystem::remove(getTelemetryLogPath(), ignored);
  ide = std::make_shared<FakeIde>();
  ide->workspace_directory = workspace.path().string();
  ide->unique_id = "test-unique-id";
  llm = std::make_shared<ScriptedLLM>();
  config = scripted_config(llm);
  start_autopilot();
}

void EngineTest::TearDown() { EXPECT_EQ(stale_pushes, 0) << "a pushed state text differed from the state"; }

void EngineTest::start_autopilot() {
  autopilot = Autopilot::create(ide, tasks, services);
  // The loader keeps the config of this moment. Assigning another one to `config` later has no
  // effect until this method is called again.
  autopilot->config_loader = [c = config](History&) { return c; };
  // Subscribed before start(), so the pushes made while starting are recorded too.
  autopilot->on_update([this](std::shared_ptr<FullState> state, StateTextPtr text) -> asio::awaitable<void> {
    std::string pushed = text->str();
    // Compared before the co_await below, because other tasks may change the state while this one
    // waits.
    if (pushed != state->to_json_text()) ++stale_pushes;
    pushes.push_back(std::move(pushed));
    pushed_states.push_back(state);
    // A real subscriber waits for its socket: other tasks run meanwhile.
    co_await next_turn();
  });
  run([this]() -> asio::awaitable<void> { co_await autopilot->start(); });
}

void EngineTest::run_until(std::function<bool()> done) {
  run([done]() -> asio::awaitable<void> { co_await wait_until(done); });
}

std::vector<std::string> EngineTest::names() const {
  std::vector<std::string> out;
  for (const auto& n : autopilot->history->timeline) out.push_back(n->step->name);
  return out;
}

// The colon and space are part of the match, so "step" does not count a line of "steps: ". Without
// a log file the count is 0.
std::size_t EngineTest::telemetry_events(const std::string& name) const {
  std::ifstream in(getTelemetryLogPath());
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ": ", 0) == 0) ++count;
  return count;
}

}  // namespace tavrel::testing
