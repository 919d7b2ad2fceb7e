/*
 * Maps the members of the configuration records to the field names they are read and written by,
 * builds the defaults a new configuration starts with, and starts and stops the models in its
 * slots. A new configuration holds one model, in the default slot, and one example command.
 * Starting the models fills the empty small, medium and large slots with the default object
 * itself, so several slots may then point to one model. Stopping relies on comparing those
 * pointers.
 */
#include "core/config.h"

#include "core/sdk.h"
#include "libs/llm/maybe_proxy_openai.h"

namespace tavrel {

// The member is `default_` because `default` is a C++ keyword; the record's field keeps the plain
// name. Required applies to the record's field: a Models built in code can still have a null
// `default_`, which start() checks for.
void Models::declare_fields(KindBuilder<Models>& k) {
  k.field(&Models::default_, "default").required();
  k.field(&Models::small, "small").nullable();
  k.field(&Models::medium, "medium").nullable();
  k.field(&Models::large, "large").nullable();
  k.field(&Models::starcoder, "starcoder").nullable();
  k.field(&Models::system_message, "system_message");
}
TAVREL_DEFINE_KIND(Models, "core")

boost::asio::awaitable<void> Models::start(AbstractTavrelSDK& session_sdk, std::optional<std::string> message) {
  sdk = &session_sdk;
  system_message = message ? boost::json::value(*message) : boost::json::value(nullptr);
  // Checked ahead of the first start_model, so no model has been started when this throws.
  if (!default_) throw std::runtime_error("No model is configured for the default slot");
  co_await session_sdk.start_model(default_);
  // Pointers to the members, so that filling an empty slot changes the member itself. With default
  // A and small B, A and B are started and medium and large become A.
  for (auto* slot : {&small, &medium, &large}) {
    if (*slot) co_await session_sdk.start_model(*slot);
    else *slot = default_;
  }
  if (starcoder) co_await session_sdk.start_model(starcoder);
}

boost::asio::awaitable<void> Models::stop(AbstractTavrelSDK&) {
  if (default_) co_await default_->stop();
  for (auto* slot : {&small, &medium, &large, &starcoder}) {
    // A slot sharing the default was stopped above and is skipped. Slots can be null here:
    // starcoder when not configured, the others when start() has not filled them.
    if (*slot && *slot != default_) co_await (*slot)->stop();
  }
}

void SlashCommand::declare_fields(KindBuilder<SlashCommand>& k) {
  k.field(&SlashCommand::name, "name").required();
  k.field(&SlashCommand::description, "description").required();
  k.field(&SlashCommand::step, "step").required();
  k.field(&SlashCommand::params, "params");
}
TAVREL_DEFINE_KIND(SlashCommand, "core")

void CustomCommand::declare_fields(KindBuilder<CustomCommand>& k) {
  k.field(&CustomCommand::name, "name").required();
  k.field(&CustomCommand::prompt, "prompt").required();
  k.field(&CustomCommand::description, "description").required();
}
TAVREL_DEFINE_KIND(CustomCommand, "core")

void OnTracebackSteps::declare_fields(KindBuilder<OnTracebackSteps>& k) {
  k.field(&OnTracebackSteps::step, "step").required();
  k.field(&OnTracebackSteps::params, "params");
}
TAVREL_DEFINE_KIND(OnTracebackSteps, "core")

std::shared_ptr<CustomCommand> default_custom_command() {
  auto command = std::make_shared<CustomCommand>();
  command->name = "test";
  command->description = "This is an example custom command. Use /config to edit it and create more";
  command->prompt =
      "Write a comprehensive set of unit tests for the selected code. It should setup, run tests that check for "
      "correctness including important edge cases, and teardown. Ensure that the tests are complete and "
      "sophisticated. Give the tests just as chat output, don't edit any file.";
  return command;
}

ModelsPtr default_models() {
  auto models = std::make_shared<Models>();
  auto model = std::make_shared<MaybeProxyOpenAI>();
  model->model = DEFAULT_MODEL_NAME;
  // The other slots stay null until Models::start fills or skips them.
  models->default_ = std::move(model);
  return models;
}

// The remaining members take their initial values from the class definition; `policy_override`
// stays null.
TavrelConfig::TavrelConfig()
    : models(default_models()),
      custom_commands(std::vector<std::shared_ptr<CustomCommand>>{default_custom_command()}) {}

void TavrelConfig::declare_fields(KindBuilder<TavrelConfig>& k) {
  k.field(&TavrelConfig::steps_on_startup, "steps_on_startup");
  k.field(&TavrelConfig::disallowed_steps, "disallowed_steps");
  k.field(&TavrelConfig::allow_anonymous_telemetry, "allow_anonymous_telemetry");
  k.field(&TavrelConfig::models, "models");
  k.field(&TavrelConfig::temperature, "temperature");
  k.field(&TavrelConfig::custom_commands, "custom_commands");
  k.field(&TavrelConfig::slash_commands, "slash_commands");
  k.field(&TavrelConfig::on_traceback, "on_traceback");
  k.field(&TavrelConfig::system_message, "system_message");
  k.field(&TavrelConfig::policy_override, "policy_override").nullable();
  k.field(&TavrelConfig::context_providers, "context_providers");
  k.field(&TavrelConfig::model_prices, "model_prices");
}
TAVREL_DEFINE_KIND(TavrelConfig, "core")

}  // namespace tavrel
