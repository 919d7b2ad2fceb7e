/*
 * Holds the steps around a session's start and its commands: running the configured startup steps,
 * placing a sample file, turning a slash command into a chat task and opening the configuration
 * file. Each acts through the SDK or the IDE and returns a null observation, so its visible result
 * is a file, a nested step or its description.
 */
#include "plugins/steps/startup_steps.h"

#include <filesystem>

#include "core/config.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/util/paths.h"
#include "libs/util/templating/templating.h"
#include "models/filesystem_edits.h"
#include "plugins/steps/chat_steps.h"

namespace tavrel {

TAVREL_DEFINE_KIND(StepsOnStartupStep, "plugins.steps")

boost::asio::awaitable<std::string> StepsOnStartupStep::describe(std::shared_ptr<Models>) {
  co_return "Running steps on startup";
}

boost::asio::awaitable<ObservationPtr> StepsOnStartupStep::run(AbstractTavrelSDK& sdk) {
  // Without a configuration nothing runs. The steps run in list order, each finished before the
  // next begins.
  if (auto config = sdk.config())
    for (const auto& step : config->steps_on_startup) co_await sdk.run_step(step);
  co_return nullptr;
}

TAVREL_DEFINE_KIND(WelcomeStep, "plugins.steps")

boost::asio::awaitable<std::string> WelcomeStep::describe(std::shared_ptr<Models>) {
  co_return "Welcome to Tavrel!";
}

boost::asio::awaitable<ObservationPtr> WelcomeStep::run(AbstractTavrelSDK& sdk) {
  // Written once per user: a file that exists, changed or not, stays as it is.
  const std::filesystem::path file = std::filesystem::path(getGlobalFolderPath()) / "calculator.py";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) co_return nullptr;
  co_await sdk.ide()->applyFileSystemEdit(std::make_shared<AddFile>(file.string(), WELCOME_FILE_CONTENTS));
  co_return nullptr;
}

// The text is a single Python docstring, so calculator.py is valid Python as written; keep the
// triple quotes at both ends.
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

boost::asio::awaitable<ObservationPtr> CustomCommandStep::run(AbstractTavrelSDK& sdk) {
  // The prompt "Write tests" with the input "for the parser" gives "Task: Write tests. Additional
  // info: for the parser". Only the prompt is rendered as a template, not what the user typed.
  const std::string task = "Task: " + render_templated_string(prompt) + ". Additional info: " + user_input;
  // Only the chat step's copy of the messages changes: the history keeps the
  // command as the user typed it.
  ChatMessages messages = co_await sdk.get_chat_context();
  // Searched from the newest message back, stopping at the first match: after "/test a" and a
  // later "/test b", only the latter is replaced. The content is checked for presence before it is
  // read, and with no match the messages go on unchanged.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user" && it->content && it->content->starts_with(slash_command)) {
      it->content = task;
      break;
    }
  }
  auto chat = make_record<SimpleChatStep>();
  chat->messages = std::move(messages);
  co_await sdk.run_step(chat);
  co_return nullptr;
}

void OpenConfigStep::declare_fields(KindBuilder<OpenConfigStep>& k) {
  k.field(&OpenConfigStep::user_input, "user_input");
}
TAVREL_DEFINE_KIND(OpenConfigStep, "plugins.steps")

boost::asio::awaitable<ObservationPtr> OpenConfigStep::run(AbstractTavrelSDK& sdk) {
  const std::string path = getConfigFilePath();
  co_await sdk.ide()->setFileOpen(path, true);
  // Set after the file is open, so the text is not there if opening it throws.
  description = "Opened your configuration file `" + path +
                "` in the editor. Changes take effect in the sessions started after you save it (reload the IDE "
                "window to use them here).";
  co_return nullptr;
}

}  // namespace tavrel
