/*
 * Chooses the next step from the history's current node: no node gives the welcome sequence, a
 * user input gives the step for that text, and anything else gives null. Typed text is tried as a
 * configured command first, then as "/edit", and falls back to a copy of the chat step.
 */
#include "plugins/policies/default_policy.h"

#include "core/config.h"
#include "core/history.h"
#include "plugins/policies/command_parsing.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/startup_steps.h"

namespace tavrel {

const char* const WELCOME_MESSAGE =
    "- Highlight code section and ask a question or give instructions\n"
    "- Use `cmd+m` (Mac) / `ctrl+m` (Windows) to open Tavrel\n"
    "- Use `/help` to ask questions about how to use Tavrel";

void DefaultPolicy::declare_fields(KindBuilder<DefaultPolicy>& k) {
  k.field(&DefaultPolicy::default_step, "default_step");
}
TAVREL_DEFINE_KIND(DefaultPolicy, "plugins.policies")

namespace {

// "/edit" only as a word of its own: "/editor" is some other command.
bool is_edit_command(const std::string& input) {
  if (!input.starts_with("/edit")) return false;
  // A bare "/edit" counts too. Without this test, next would be the string's terminating null,
  // which is none of the four separators below.
  if (input.size() == 5) return true;
  const char next = input[5];
  return next == ' ' || next == '\n' || next == '\t' || next == '\r';
}

}  // namespace

StepPtr step_for_input(const std::string& input, const TavrelConfig& config, const SimpleChatStep& chat) {
  if (StepPtr step = parse_slash_command(input, config)) return step;
  if (StepPtr step = parse_custom_command(input, config)) return step;
  // "/edit add a test" passes on " add a test", separator included.
  if (is_edit_command(input)) return make_edit_highlighted_code_step(input.substr(5));
  return chat.copy();
}

StepPtr DefaultPolicy::next(const TavrelConfig& config, const History& history) {
  HistoryNodePtr current = history.get_current();
  if (!current) {
    auto message = std::make_shared<MessageStep>();
    message->name = "Welcome to Tavrel";
    message->message = WELCOME_MESSAGE;
    message->post_init();
    auto welcome = (StepPtr(message) >> make_record<WelcomeStep>()) >> make_record<StepsOnStartupStep>();
    welcome->hide = true;
    return welcome;
  }
  // The cast is null both when the node has no observation and when it holds another type.
  if (auto input = std::dynamic_pointer_cast<UserInputObservation>(current->observation))
    return step_for_input(input->user_input, config, *default_step);
  return nullptr;
}

}  // namespace tavrel
