#pragma once
// The built-in policy: the welcome sequence for a new session, then one step
// for each input the user types.

#include <memory>

#include "core/step.h"
#include "plugins/steps/chat_steps.h"

namespace tavrel {

// The text of the welcome message.
extern const char* const WELCOME_MESSAGE;

class DefaultPolicy : public RecordBase<DefaultPolicy, Policy> {
 public:
  TAVREL_KIND(DefaultPolicy)
  DefaultPolicy() : default_step(make_record<SimpleChatStep>()) {}

  // Copied for each plain input; never handed out itself.
  std::shared_ptr<SimpleChatStep> default_step;

  static void declare_fields(KindBuilder<DefaultPolicy>& k);
  StepPtr next(const TavrelConfig& config, const History& history) override;
};

// The step for a main input: a slash command, a custom command, "/edit", or
// otherwise a copy of `chat`.
StepPtr step_for_input(const std::string& input, const TavrelConfig& config, const SimpleChatStep& chat);

}  // namespace tavrel
