#include "plugins/steps/startup_steps.h"

namespace tavrel {

TAVREL_DEFINE_KIND(StepsOnStartupStep, "plugins.steps")

boost::asio::awaitable<std::string> StepsOnStartupStep::describe(std::shared_ptr<Models>) {
  co_return "Running steps on startup";
}

TAVREL_DEFINE_KIND(WelcomeStep, "plugins.steps")

boost::asio::awaitable<std::string> WelcomeStep::describe(std::shared_ptr<Models>) {
  co_return "Welcome to Tavrel!";
}

const char* const WELCOME_FILE_CONTENTS =
    "\"\"\"\n"
    "Welcome to Tavrel! To learn how to use it, delete this comment and try to use Tavrel for the following:\n"
    "- \"Write me a calculator class\"\n"
    "- Ask for a new method (e.g. \"exp\", \"mod\", \"sqrt\")\n"
    "- Type /comment to write comments for the entire class\n"
    "- Ask about how the class works, how to write it in another language, etc.\n"
    "\"\"\"";

void CustomCommandStep::declare_fields(KindBuilder<CustomCommandStep>& k) {
  k.field(&Step::name, "name").required().null_as_empty();
  k.field(&Step::hide, "hide");
  k.field(&CustomCommandStep::prompt, "prompt").required();
  k.field(&CustomCommandStep::user_input, "user_input").required();
  k.field(&CustomCommandStep::slash_command, "slash_command").required();
}
TAVREL_DEFINE_KIND(CustomCommandStep, "plugins.steps")

boost::asio::awaitable<std::string> CustomCommandStep::describe(std::shared_ptr<Models>) { co_return prompt; }

void OpenConfigStep::declare_fields(KindBuilder<OpenConfigStep>& k) {
  k.field(&OpenConfigStep::user_input, "user_input");
}
TAVREL_DEFINE_KIND(OpenConfigStep, "plugins.steps")

}  // namespace tavrel
