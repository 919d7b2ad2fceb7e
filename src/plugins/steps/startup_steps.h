#pragma once
// The steps of a new session's welcome and the user's own commands.

#include <memory>
#include <string>

#include "core/step.h"

namespace tavrel {

// Runs the configuration's steps_on_startup, in order.
class StepsOnStartupStep : public RecordBase<StepsOnStartupStep, Step> {
 public:
  TAVREL_KIND(StepsOnStartupStep)
  StepsOnStartupStep() { hide = true; }
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// Puts the example file calculator.py into the global folder, once per user.
class WelcomeStep : public RecordBase<WelcomeStep, Step> {
 public:
  TAVREL_KIND(WelcomeStep)
  WelcomeStep() {
    name = "Welcome to Tavrel!";
    hide = true;
  }
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The example file's text.
extern const char* const WELCOME_FILE_CONTENTS;

// A custom command of the configuration: its prompt, filled, answered by the
// chat step in place of what the user typed.
class CustomCommandStep : public RecordBase<CustomCommandStep, Step> {
 public:
  TAVREL_KIND(CustomCommandStep)
  CustomCommandStep() { hide = true; }
  std::string prompt;
  std::string user_input;
  std::string slash_command;  // the command word as typed, with its "/"

  static void declare_fields(KindBuilder<CustomCommandStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// "/config": opens the configuration file in the IDE.
class OpenConfigStep : public RecordBase<OpenConfigStep, Step> {
 public:
  TAVREL_KIND(OpenConfigStep)
  OpenConfigStep() { name = "Open Configuration"; }
  std::string user_input;  // what followed the command word; not used

  static void declare_fields(KindBuilder<OpenConfigStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

}  // namespace tavrel
