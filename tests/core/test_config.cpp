// The configuration records and the model slots.

#include <gtest/gtest.h>

#include <cmath>

#include "core/config.h"
#include "core/sdk.h"
#include "libs/llm/maybe_proxy_openai.h"
#include "models/position.h"
#include "plugins/steps/core_steps.h"
#include "support/run_async.h"
#include "support/stub_sdk.h"

using namespace tavrel;
using tavrel::testing::PermissiveSdk;
using tavrel::testing::run_async;

namespace {

// A model that counts how often it is started and stopped.
class CountingModel : public RecordBase<CountingModel, LLM> {
 public:
  // Pairs with the TAVREL_DEFINE_KIND line below the namespace; both have to carry the same class
  // name.
  TAVREL_KIND(CountingModel)
  std::string model = "counting";
  // A plain counter, left out of declare_fields, so it is not one of the record's fields.
  int stops = 0;
  static void declare_fields(KindBuilder<CountingModel>& k) { k.field(&CountingModel::model, "model"); }
  std::string name() const override { return model; }
  std::int64_t context_length() const override { return 4096; }
  // The co_return makes this a coroutine, so the count rises when the result is awaited and not at
  // the bare call.
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
};

// Hands back a shared pointer, which lets the tests compare slots by identity: two models with
// equal names would still be different objects.
std::shared_ptr<CountingModel> counting(const std::string& name) {
  auto m = std::make_shared<CountingModel>();
  m->model = name;
  return m;
}

}  // namespace

TAVREL_DEFINE_KIND(CountingModel, "tests")

TEST(TavrelConfig, DefaultsAreTheDocumentedOnes) {
  auto config = TavrelConfig::build({});
  EXPECT_TRUE(config->steps_on_startup.empty());
  EXPECT_TRUE(or_empty(config->disallowed_steps).empty());
  EXPECT_EQ(config->allow_anonymous_telemetry, true);
  EXPECT_EQ(config->temperature, 0.5);
  EXPECT_TRUE(or_empty(config->slash_commands).empty());
  EXPECT_TRUE(or_empty(config->on_traceback).empty());
  EXPECT_FALSE(config->system_message);
  EXPECT_FALSE(config->policy_override);

  // The cast gives null for another model type, so the assertion has to come before model is
  // dereferenced.
  auto model = std::dynamic_pointer_cast<MaybeProxyOpenAI>(config->models->default_);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model, "gpt-4");
  // One check covers all three slots: a pointer in any of them makes the whole expression true.
  EXPECT_FALSE(config->models->small || config->models->medium || config->models->large);

  const auto& commands = or_empty(config->custom_commands);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]->name, "test");
  EXPECT_EQ(commands[0]->description, "This is an example custom command. Use /config to edit it and create more");
  EXPECT_EQ(commands[0]->prompt,
            "Write a comprehensive set of unit tests for the selected code. It should setup, run tests that check "
            "for correctness including important edge cases, and teardown. Ensure that the tests are complete and "
            "sophisticated. Give the tests just as chat output, don't edit any file.");
}

// One configuration comes from build and the other from plain construction, so both ways must
// create fresh models and lists. Comparing pointers shows they are separate, and the edits below
// show that nothing is shared underneath.
TEST(TavrelConfig, EveryConfigurationGetsItsOwnDefaults) {
  auto a = TavrelConfig::build({});
  auto b = std::make_shared<TavrelConfig>();
  EXPECT_NE(a->models, b->models);
  EXPECT_NE(a->models->default_, b->models->default_);
  EXPECT_NE(or_empty(a->custom_commands)[0], or_empty(b->custom_commands)[0]);
  // Changes an element through its pointer, then the list itself. A shared command object would
  // show up as a changed name in b, a shared list as an extra entry.
  or_empty(a->custom_commands)[0]->name = "changed";
  a->slash_commands->push_back(std::make_shared<SlashCommand>());
  EXPECT_EQ(or_empty(b->custom_commands)[0]->name, "test");
  EXPECT_TRUE(or_empty(b->slash_commands).empty());
}

// The table covers both sides of the range and the conversions: 1.7 comes down to 1.0, -0.2 goes
// up to 0.0, the integer 1 becomes 1.0 and the text "0.7" is read as a number.
TEST(TavrelConfig, TemperatureIsClampedAndNeverNull) {
  struct Case {
    Value given;
    double expected;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.3, 0.3}, {1, 1.0}, {"0.7", 0.7}, {0.0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TavrelConfig::build({{"temperature", c.given}})->temperature, c.expected)
        << c.given.to_json();
    // Assignment has to follow the same rule as build. No expected value equals the default 0.5,
    // so a set that did nothing would fail here.
    auto config = std::make_shared<TavrelConfig>();
    config->set("temperature", c.given);
    EXPECT_DOUBLE_EQ(config->temperature, c.expected);
  }
  try {
    TavrelConfig::build({{"temperature", Value()}});
    // Reached when build returns normally. FAIL records the failure and leaves the test, so a
    // missing exception cannot pass unnoticed.
    FAIL() << "a null temperature was accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 validation error for TavrelConfig\ntemperature\n  none is not an allowed value "
              "(type=type_error.none.not_allowed)");
  }
  // NaN compares false with both bounds, so a clamp alone would keep it.
  const std::string nan_error =
      "1 validation error for TavrelConfig\ntemperature\n  value is not a valid number: NaN "
      "(type=value_error.number.not_a_number)";
  // NaN arrives once as a number and once as text, and both must end in the same error message.
  for (const Value& nan : {Value(std::nan("")), Value("nan")}) {
    try {
      TavrelConfig::build({{"temperature", nan}});
      FAIL() << "a NaN temperature was accepted: " << nan.to_json();
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), nan_error);
    }
    auto config = std::make_shared<TavrelConfig>();
    EXPECT_THROW(config->set("temperature", nan), ValidationError);
    // A refused assignment leaves the former value in place, here the default.
    EXPECT_EQ(config->temperature, 0.5);
  }
}

TEST(TavrelConfig, NullListsReadAsEmpty) {
  auto config = TavrelConfig::build({{"disallowed_steps", Value()},
                                     {"custom_commands", Value()},
                                     {"slash_commands", Value()},
                                     {"on_traceback", Value()}});
  // Null is kept as null and not replaced by the default list, which would hold one command.
  // Readers therefore go through or_empty, which turns null into an empty list.
  EXPECT_FALSE(config->custom_commands);
  EXPECT_TRUE(or_empty(config->custom_commands).empty());
  EXPECT_TRUE(or_empty(config->disallowed_steps).empty());
  EXPECT_TRUE(or_empty(config->slash_commands).empty());
  EXPECT_TRUE(or_empty(config->on_traceback).empty());
}

TEST(SlashCommand, NamesAStepKindNotAStep) {
  // Here the step is given as a pointer to the kind, and further down as its name; build takes
  // both.
  auto command = SlashCommand::build(
      {{"name", "hello"}, {"description", "Says hello"}, {"step", &MessageStep::kind_info()}, {"params", Value()}});
  EXPECT_EQ(command->step.kind, &MessageStep::kind_info());
  EXPECT_FALSE(command->params);
  EXPECT_EQ(command->to_json_text(), R"({"name": "hello", "description": "Says hello", "step": "MessageStep", "params": null})");
  // Leaving params out gives an empty object, while the explicit null above stays null. Code that
  // reads params has to handle both.
  EXPECT_TRUE(SlashCommand::build({{"name", "x"}, {"description", ""}, {"step", "MessageStep"}})->params->empty());

  // The first value is a kind, but not one of a step; the second looks like the contents of a
  // step. Neither names a step kind, so both are refused.
  for (const Value& wrong : {Value(&Position::kind_info()), Value(Value::Object{{"message", "hi"}})}) {
    EXPECT_THROW(OnTracebackSteps::build({{"step", wrong}}), ValidationError) << wrong.to_json();
  }
}

TEST(MessageStep, ShowsItsMessage) {
  auto step = MessageStep::build({{"message", "hello"}});
  EXPECT_EQ(step->name, "Message");
  // An explicit null name falls back to the kind's name, unlike an omitted one, which gives
  // "Message".
  EXPECT_EQ(MessageStep::build({{"message", "hi"}, {"name", Value()}})->name, "MessageStep");
  PermissiveSdk sdk;
  // The coroutine captures step and sdk by reference, so it has to finish before they go out of
  // scope.
  run_async([&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(co_await step->describe(nullptr), "hello");
    auto observation = std::dynamic_pointer_cast<TextObservation>(co_await step->run(sdk));
    // ASSERT macros use a plain return, which a coroutine does not allow. The null check therefore
    // sits inside the expectation, ahead of the text comparison.
    EXPECT_TRUE(observation && observation->text == "hello");
  });
}

TEST(Models, EmptySlotsShareTheDefaultModelStartedOnce) {
  auto main_model = counting("main");
  auto models = Models::build({{"default", main_model}});
  PermissiveSdk sdk;
  run_async([&]() -> boost::asio::awaitable<void> { co_await models->start(sdk, "be brief"); });
  // Four slots point at one model, yet a single start is recorded: empty slots are filled with the
  // default and not started again.
  ASSERT_EQ(sdk.started.size(), 1u);
  EXPECT_EQ(sdk.started[0], main_model);
  EXPECT_EQ(models->small, main_model);
  EXPECT_EQ(models->medium, main_model);
  EXPECT_EQ(models->large, main_model);
  // The address of the sdk is kept, so the sdk must outlive any use the models make of it.
  EXPECT_EQ(models->sdk, &sdk);
  EXPECT_EQ(models->system_message, boost::json::value("be brief"));

  run_async([&]() -> boost::asio::awaitable<void> { co_await models->stop(sdk); });
  // Stopping has to recognise the shared model too; going slot by slot would count four.
  EXPECT_EQ(main_model->stops, 1);
}

TEST(Models, FilledSlotsAreStartedAndStoppedInOrder) {
  auto main_model = counting("main");
  auto medium = counting("medium");
  auto large = counting("large");
  auto models = Models::build({{"default", main_model}, {"medium", medium}, {"large", large}});
  PermissiveSdk sdk;
  // With no system message given, the stored value is JSON null, as checked below.
  run_async([&]() -> boost::asio::awaitable<void> { co_await models->start(sdk, std::nullopt); });
  // Small is left empty, so three starts are expected: the default first, then medium, then large.
  ASSERT_EQ(sdk.started.size(), 3u);
  EXPECT_EQ(sdk.started[0], main_model);
  EXPECT_EQ(sdk.started[1], medium);
  EXPECT_EQ(sdk.started[2], large);
  EXPECT_EQ(models->small, main_model);
  EXPECT_TRUE(models->system_message.is_null());

  // Main sits in both the default and the small slot, and still must be stopped once.
  run_async([&]() -> boost::asio::awaitable<void> { co_await models->stop(sdk); });
  EXPECT_EQ(main_model->stops, 1);
  EXPECT_EQ(medium->stops, 1);
  EXPECT_EQ(large->stops, 1);
}

TEST(Models, DefaultSlotIsRequired) {
  // A missing default and a null one are both refused, so a built Models has a model to fill its
  // empty slots with.
  EXPECT_THROW(Models::build({}), ValidationError);
  EXPECT_THROW(Models::build({{"default", Value()}}), ValidationError);
}
