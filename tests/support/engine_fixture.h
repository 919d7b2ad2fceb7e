#pragma once
// A started autopilot for engine tests: the test IDE on a temporary
// workspace, the scripted model in every slot, and a subscriber that keeps
// every pushed state text and checks it against a fresh serialisation.
//
//   class MyTest : public tavrel::testing::EngineTest {};
//   TEST_F(MyTest, ...) {
//     run([&]() -> boost::asio::awaitable<void> { co_await autopilot->run_from_step(step); });
//   }
//
// Every test fails at tear-down when a pushed state text differed from a
// fresh serialisation of its state (a stale node text).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/autopilot.h"
#include "core/engine_services.h"
#include "core/sdk.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/task_group.h"
#include "libs/util/telemetry/telemetry.h"
#include "support/fake_ide.h"
#include "support/run_async.h"
#include "support/scripted_config.h"
#include "support/scripted_llm.h"
#include "support/test_services.h"
#include "support/temp_dir.h"

namespace tavrel::testing {

// A step whose run is given by the test; copies share it.
class ScriptStep : public RecordBase<ScriptStep, Step> {
 public:
  TAVREL_KIND(ScriptStep)
  using Body = std::function<boost::asio::awaitable<ObservationPtr>(AbstractTavrelSDK&, ScriptStep&)>;
  std::shared_ptr<Body> body;
  int* runs = nullptr;  // counts the runs of the step and its copies, when set
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

StepPtr script_step(std::string name, ScriptStep::Body body = {});
// A step that fails with `error` on its first `failures` runs (copies count).
StepPtr failing_step(std::string name, std::function<void()> error, int failures = 1);

// A policy whose choice is given by the test.
class ScriptPolicy : public RecordBase<ScriptPolicy, Policy> {
 public:
  TAVREL_KIND(ScriptPolicy)
  std::function<StepPtr(const TavrelConfig&, const History&)> choose;
  StepPtr next(const TavrelConfig& config, const History& history) override {
    return choose ? choose(config, history) : nullptr;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the autopilot for `ide` on `config`, keeping every push, and
  // starts it.
  void start_autopilot();

  template <class Body>
  void run(Body&& body) {
    run_async(ioc, std::forward<Body>(body));
  }
  // Lets the loop run until `done()` holds.
  void run_until(std::function<bool()> done);

  // The step names of the timeline, in order.
  std::vector<std::string> names() const;
  HistoryNodePtr node(std::size_t i) const { return autopilot->history->timeline.at(i); }
  std::size_t telemetry_events(const std::string& name) const;

  boost::asio::io_context ioc;
  PostHogLogger telemetry{AnalyticsSettings{}, false};
  // The server's steps, with no policy and no context providers: a test that
  // wants them sets them before SetUp.
  EngineServices services{engine_services_without_policy(telemetry)};
  TaskGroup tasks{ioc.get_executor(), "test", telemetry.task_failure_reporter()};
  TempDir workspace;
  std::shared_ptr<FakeIde> ide;
  std::shared_ptr<ScriptedLLM> llm;
  TavrelConfigPtr config;
  AutopilotPtr autopilot;
  std::vector<std::shared_ptr<FullState>> pushed_states;
  std::vector<std::string> pushes;
  int stale_pushes = 0;
};

}  // namespace tavrel::testing
