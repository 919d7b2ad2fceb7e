#pragma once
// The user's configuration (the record ~/.tavrel/config.py builds) and the
// model slots it fills.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/context_provider.h"
#include "core/step.h"
#include "libs/llm/llm.h"
#include "models/record.h"

namespace tavrel {

class AbstractTavrelSDK;

// The model slots. Slots left empty share the `default` model once started.
class Models : public RecordBase<Models, TavrelBaseModel> {
 public:
  TAVREL_KIND(Models)
  std::shared_ptr<LLM> default_;  // the field "default"
  std::shared_ptr<LLM> small;
  std::shared_ptr<LLM> medium;
  std::shared_ptr<LLM> large;
  // A StarCoder completion model for StarCoderEditHighlightedCodeStep; never
  // filled from `default`, which would not understand StarCoder's prompts.
  std::shared_ptr<LLM> starcoder;
  // Copied from the configuration by start(); nothing reads it.
  boost::json::value system_message;
  // The session's SDK, set by start(); not a field (it is no record).
  AbstractTavrelSDK* sdk = nullptr;

  static void declare_fields(KindBuilder<Models>& k);

  // Starts `default` through the SDK, then each of small, medium and large
  // that is set; an empty slot gets the default model itself (not started
  // again); `starcoder` is started when set. `system_message` is the
  // configuration's.
  boost::asio::awaitable<void> start(AbstractTavrelSDK& sdk, std::optional<std::string> system_message);
  // Stops `default` and every other slot that holds a different object.
  boost::asio::awaitable<void> stop(AbstractTavrelSDK& sdk);
};
using ModelsPtr = std::shared_ptr<Models>;

// A command that runs a step kind: "/name rest of the input".
class SlashCommand : public RecordBase<SlashCommand, PlainRecord> {
 public:
  TAVREL_KIND(SlashCommand)
  std::string name;  // without the leading "/"
  std::string description;
  KindRef<Step> step;
  // Values the step is built with, besides "user_input"; null counts as empty.
  std::optional<boost::json::object> params = boost::json::object();
  static void declare_fields(KindBuilder<SlashCommand>& k);
};

// A command whose text is a prompt template.
class CustomCommand : public RecordBase<CustomCommand, PlainRecord> {
 public:
  TAVREL_KIND(CustomCommand)
  std::string name;  // without the leading "/"
  std::string prompt;
  std::string description;
  static void declare_fields(KindBuilder<CustomCommand>& k);
};

// A step kind run when a command's output holds a traceback.
class OnTracebackSteps : public RecordBase<OnTracebackSteps, PlainRecord> {
 public:
  TAVREL_KIND(OnTracebackSteps)
  KindRef<Step> step;
  std::optional<boost::json::object> params = boost::json::object();
  static void declare_fields(KindBuilder<OnTracebackSteps>& k);
};

// The sampling temperature of chat requests and code edits: a value given is
// clamped into 0.0 .. 1.0, whether the record is built or the field is set.
// NaN is refused: it compares false with both bounds and would pass the clamp.
struct Temperature {
  double value = 0.5;
  operator double() const { return value; }
};

template <>
struct Codec<Temperature> {
  static TypeDesc type() { return {TypeDesc::Tag::Number}; }
  static Temperature from(const Value& v) {
    double t = Codec<double>::from(v);
    if (std::isnan(t)) throw FieldError("value is not a valid number: NaN", "value_error.number.not_a_number");
    return {std::clamp(t, 0.0, 1.0)};
  }
  static void write(const Temperature& t, JsonWriter& w) { w.number(t.value); }
  static Value to_value(const Temperature& t) { return Value(t.value); }
};

// The model name of the default configuration's `default` model, a
// MaybeProxyOpenAI (OpenAI with the user's key, the hosted proxy without).
inline constexpr const char* DEFAULT_MODEL_NAME = "gpt-4";

class TavrelConfig : public RecordBase<TavrelConfig, TavrelBaseModel> {
 public:
  TAVREL_KIND(TavrelConfig)
  // Every field not given gets a fresh default of its own: two configurations
  // never share a default model or command.
  TavrelConfig();

  std::vector<StepPtr> steps_on_startup;
  std::optional<std::vector<std::string>> disallowed_steps = std::vector<std::string>();
  std::optional<bool> allow_anonymous_telemetry = true;
  ModelsPtr models;
  Temperature temperature;
  std::optional<std::vector<std::shared_ptr<CustomCommand>>> custom_commands;
  std::optional<std::vector<std::shared_ptr<SlashCommand>>> slash_commands =
      std::vector<std::shared_ptr<SlashCommand>>();
  std::optional<std::vector<std::shared_ptr<OnTracebackSteps>>> on_traceback =
      std::vector<std::shared_ptr<OnTracebackSteps>>();
  std::optional<std::string> system_message;
  PolicyPtr policy_override;
  // Extra providers; every session adds the highlighted code and the
  // workspace files after them.
  std::vector<ContextProviderPtr> context_providers;
  // Dollars per million tokens by the start of a model's name, {"input",
  // "output", "cache_read", "cache_write"}: added to the built-in prices
  // (libs/llm/model_prices.h) and winning over them.
  std::map<std::string, std::map<std::string, double>> model_prices;

  static void declare_fields(KindBuilder<TavrelConfig>& k);
};
using TavrelConfigPtr = std::shared_ptr<TavrelConfig>;

// A list field that accepts null, read as its items (null reads as empty).
template <class T>
const std::vector<T>& or_empty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// The custom command every default configuration has: "/test".
std::shared_ptr<CustomCommand> default_custom_command();
// Fresh model slots whose `default` is a new MaybeProxyOpenAI with
// DEFAULT_MODEL_NAME.
ModelsPtr default_models();

}  // namespace tavrel
