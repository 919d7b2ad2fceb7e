/*
 * Implements small steps that show messages and errors, run shell commands, apply or undo edits
 * and take the user's input. Their run bodies mostly hand the work to the IDE, a model or another
 * step through the sdk, then return an observation, or null when there is nothing to report. The
 * two reversible steps share a pattern: an edit diff is kept on the step, and reverse sends its
 * backward half to the IDE. Errors meant for display leave run as a TavrelCustomException.
 */
#include "plugins/steps/core_steps.h"

#include "core/config.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/util/text/error_format.h"
#include "libs/util/text/self_described_error.h"
#include "models/filesystem/filesystem.h"
#include "plugins/steps/dedent.h"
#include "plugins/steps/model_edit_steps.h"

namespace tavrel {

namespace asio = boost::asio;

// A case-sensitive search for either word anywhere in the text; the command's exit status plays no
// part in the decision.
bool output_contains_error(std::string_view output) {
  return output.find("Traceback") != std::string_view::npos || output.find("SyntaxError") != std::string_view::npos;
}

// ---------------------------------------------------------------- MessageStep

void MessageStep::declare_fields(KindBuilder<MessageStep>& k) {
  k.field(&MessageStep::name, "name").null_as_empty();
  k.field(&MessageStep::message, "message").required();
}
TAVREL_DEFINE_KIND(MessageStep, "plugins.steps")

asio::awaitable<std::string> MessageStep::describe(std::shared_ptr<Models>) { co_return message; }

// The same text serves as description and as observation.
asio::awaitable<ObservationPtr> MessageStep::run(AbstractTavrelSDK&) {
  co_return std::make_shared<TextObservation>(message);
}

// ---------------------------------------------------------------- DisplayErrorStep

void DisplayErrorStep::declare_fields(KindBuilder<DisplayErrorStep>& k) {
  k.field(&DisplayErrorStep::e, "e");
}
TAVREL_DEFINE_KIND(DisplayErrorStep, "plugins.steps")

void DisplayErrorStep::post_init() {
  // The base class is initialised first, then e is cleared, whatever value it was given before.
  Step::post_init();
  // Only an exception gives a text (from_exception); any other value is none.
  e = nullptr;
}

// Assigns e only after make_record has built the step, because post_init clears that field.
std::shared_ptr<DisplayErrorStep> DisplayErrorStep::from_exception(std::exception_ptr error) {
  auto step = make_record<DisplayErrorStep>();
  step->e = boost::json::value(user_error_text(error) + "\n");
  return step;
}

asio::awaitable<std::string> DisplayErrorStep::describe(std::shared_ptr<Models>) {
  co_return e.is_string() ? std::string(e.as_string()) : std::string();
}

asio::awaitable<ObservationPtr> DisplayErrorStep::run(AbstractTavrelSDK&) {
  throw TavrelCustomException(e.is_string() ? std::string(e.as_string()) : std::string(), name);
  // Never reached, but the co_return makes this function a coroutine, so the exception surfaces
  // when the result is awaited and not at the call itself.
  co_return nullptr;
}

// ---------------------------------------------------------------- FileSystemEditStep

void FileSystemEditStep::declare_fields(KindBuilder<FileSystemEditStep>& k) {
  k.field(&FileSystemEditStep::hide, "hide");
  k.field(&FileSystemEditStep::edit, "edit").required();
}
TAVREL_DEFINE_KIND(FileSystemEditStep, "plugins.steps")

asio::awaitable<ObservationPtr> FileSystemEditStep::run(AbstractTavrelSDK& sdk) {
  // The returned diff must be kept: it is the sole source reverse has for the backward edit.
  _diff = co_await sdk.ide()->applyFileSystemEdit(edit);
  co_return nullptr;
}

// Needs a finished run first. While _diff is null there is nothing to apply, so it throws and
// leaves the workspace untouched.
asio::awaitable<void> FileSystemEditStep::reverse(AbstractTavrelSDK& sdk) {
  if (!_diff) throw std::logic_error("The file-system edit was not carried out, so it cannot be undone");
  co_await sdk.ide()->applyFileSystemEdit(_diff->backward);
}

// ---------------------------------------------------------------- ShellCommandsStep

void ShellCommandsStep::declare_fields(KindBuilder<ShellCommandsStep>& k) {
  k.field(&ShellCommandsStep::name, "name").null_as_empty();
  k.field(&ShellCommandsStep::cmds, "cmds").required();
  k.field(&ShellCommandsStep::cwd, "cwd");
  k.field(&ShellCommandsStep::handle_error, "handle_error");
}
TAVREL_DEFINE_KIND(ShellCommandsStep, "plugins.steps")

std::string shell_error_prompt(std::string_view cmd, std::string_view output) {
  // Each template line gets the same 20 spaces, which dedent strips again once the text is filled.
  // With the one-line output "boom", all non-blank lines share that margin and end up at column 0.
  // The output is inserted before dedenting, so its own indentation takes part in the margin.
  const std::string indent(20, ' ');
  std::string text;
  text += indent + "While running the command `" + std::string(cmd) + "`, the following error occurred:\n";
  text += "\n";
  text += indent + "```ascii\n";
  text += indent + std::string(output) + "\n";
  text += indent + "```\n";
  text += "\n";
  text += indent + "This is a brief summary of the error followed by a suggestion on how it can be fixed:";
  return dedent(text);
}

// Asks the medium model for a summary, so each call costs a model request. The commands "ls" and
// "pwd" are sent as "ls", LF, "pwd", a blank line and the instruction. No chat context goes along.
asio::awaitable<std::string> ShellCommandsStep::describe(std::shared_ptr<Models> models) {
  std::string text;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) text += '\n';
    text += cmds[i];
  }
  text += "\n\nSummarize what was done in these shell commands, using markdown bullet points:";
  co_return co_await models->medium->complete(text, std::nullopt, {});
}

// Runs the commands one after another, each awaited before the next starts. output is overwritten
// each time, so the observation carries the last command's output alone, and an empty list gives
// an empty text.
asio::awaitable<ObservationPtr> ShellCommandsStep::run(AbstractTavrelSDK& sdk) {
  std::string output;
  for (const std::string& cmd : cmds) {
    output = co_await sdk.ide()->runCommand(cmd);
    // With handle_error off, output is not inspected and the remaining commands run whatever it
    // shows.
    if (handle_error && output_contains_error(output)) {
      // The session's chat goes with the prompt, so the model can relate the error to what the
      // user was doing.
      ChatMessages context = co_await sdk.get_chat_context();
      std::string suggestion = co_await sdk.models()->medium->complete(shell_error_prompt(cmd, output),
                                                                       std::move(context), {});
      auto message = make_record<MessageStep>();
      message->name = "Suggestion to solve error " + std::string(AI_ASSISTED_STRING);
      message->message = suggestion + "\n\nYou can click the retry button on the failed step to try again.";
      // Leaves the loop, so later commands do not run. The exception carries the raw output as its
      // text and the message step with the suggestion.
      throw TavrelCustomException(output, "Error while running query", message);
    }
  }
  co_return std::make_shared<TextObservation>(output);
}

// ---------------------------------------------------------------- EditFileStep

void EditFileStep::declare_fields(KindBuilder<EditFileStep>& k) {
  k.field(&EditFileStep::hide, "hide");
  k.field(&EditFileStep::filepath, "filepath").required();
  k.field(&EditFileStep::prompt, "prompt").required();
}
TAVREL_DEFINE_KIND(EditFileStep, "plugins.steps")

asio::awaitable<std::string> EditFileStep::describe(std::shared_ptr<Models>) {
  co_return "Editing file: " + filepath;
}

asio::awaitable<ObservationPtr> EditFileStep::run(AbstractTavrelSDK& sdk) {
  // The contents are read first because the range for the whole file is computed from them.
  const std::string text = co_await sdk.ide()->readFile(filepath);
  Value::Object values;
  values.emplace_back("range_in_files", Value::Array{Value(RangeInFile::from_entire_file(filepath, text))});
  values.emplace_back("user_input", prompt);
  // The rewrite runs as a step of its own through the sdk, which leaves this step with no
  // observation to give.
  co_await sdk.run_step(DefaultModelEditCodeStep::build(values));
  co_return nullptr;
}

// ---------------------------------------------------------------- ManualEditStep

void ManualEditStep::declare_fields(KindBuilder<ManualEditStep>& k) {
  k.field(&ManualEditStep::hide, "hide");
  k.field(&ManualEditStep::edit_diff, "edit_diff").required();
}
TAVREL_DEFINE_KIND(ManualEditStep, "plugins.steps")

std::shared_ptr<ManualEditStep> ManualEditStep::from_sequence(
    const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits) {
  std::vector<EditDiffPtr> diffs;
  // Each diff is computed from the contents recorded with its edit, not from the file as it is
  // now, which already includes the change.
  for (const auto& edit : edits) diffs.push_back(FileSystem::apply_edit_to_str(edit->fileContents, edit->fileEdit).second);
  auto step = make_record<ManualEditStep>();
  step->edit_diff = EditDiff::from_sequence(diffs);
  return step;
}

asio::awaitable<std::string> ManualEditStep::describe(std::shared_ptr<Models>) { co_return "Manual edit step"; }

// The user has already made these edits, so applying them here would make them twice.
asio::awaitable<ObservationPtr> ManualEditStep::run(AbstractTavrelSDK&) { co_return nullptr; }

// Relies on edit_diff being set when the step was built, since run does not produce it.
asio::awaitable<void> ManualEditStep::reverse(AbstractTavrelSDK& sdk) {
  co_await sdk.ide()->applyFileSystemEdit(edit_diff->backward);
}

// ---------------------------------------------------------------- user input

void UserInputStep::declare_fields(KindBuilder<UserInputStep>& k) {
  k.field(&UserInputStep::name, "name").null_as_empty();
  k.field(&UserInputStep::hide, "hide");
  k.field(&UserInputStep::manage_own_chat_context, "manage_own_chat_context");
  k.field(&UserInputStep::user_input, "user_input").required();
}
TAVREL_DEFINE_KIND(UserInputStep, "plugins.steps")

asio::awaitable<std::string> UserInputStep::describe(std::shared_ptr<Models>) { co_return user_input; }

asio::awaitable<ObservationPtr> UserInputStep::run(AbstractTavrelSDK&) {
  // The constructor turns on manage_own_chat_context, so the step adds its user message itself. A
  // second run would add it again.
  chat_context.emplace_back("user", user_input, user_input);
  co_return std::make_shared<UserInputObservation>(user_input);
}

void WaitForUserInputStep::declare_fields(KindBuilder<WaitForUserInputStep>& k) {
  k.field(&WaitForUserInputStep::name, "name").null_as_empty();
  k.field(&WaitForUserInputStep::prompt, "prompt").required();
}
TAVREL_DEFINE_KIND(WaitForUserInputStep, "plugins.steps")

namespace {
// Puts the reply in backticks under the prompt: "Name?" and "Ann" give "Name?", a blank line and
// `Ann`.
std::string with_reply(const std::string& prompt, const std::string& reply) {
  return prompt + "\n\n`" + reply + "`";
}
}  // namespace

// Gives the prompt alone until run has stored a reply, then the same text that run put in
// description.
asio::awaitable<std::string> WaitForUserInputStep::describe(std::shared_ptr<Models>) {
  co_return _response ? with_reply(prompt, *_response) : prompt;
}

asio::awaitable<ObservationPtr> WaitForUserInputStep::run(AbstractTavrelSDK& sdk) {
  // Set before the wait, so the description already holds the question while the coroutine is
  // suspended.
  description = prompt;
  std::string reply = co_await sdk.wait_for_user_input();
  _response = reply;
  description = with_reply(prompt, reply);
  // The reply is moved last, after _response and description have taken their copies.
  co_return std::make_shared<TextObservation>(std::move(reply));
}

void WaitForUserConfirmationStep::declare_fields(KindBuilder<WaitForUserConfirmationStep>& k) {
  k.field(&WaitForUserConfirmationStep::name, "name").null_as_empty();
  k.field(&WaitForUserConfirmationStep::prompt, "prompt").required();
}
TAVREL_DEFINE_KIND(WaitForUserConfirmationStep, "plugins.steps")

asio::awaitable<std::string> WaitForUserConfirmationStep::describe(std::shared_ptr<Models>) { co_return prompt; }

// Passes the reply on as it came, without deciding whether it means yes or no; that is left to
// whoever reads the observation. The description stays the bare prompt.
asio::awaitable<ObservationPtr> WaitForUserConfirmationStep::run(AbstractTavrelSDK& sdk) {
  description = prompt;
  std::string reply = co_await sdk.wait_for_user_input();
  co_return std::make_shared<TextObservation>(std::move(reply));
}

}  // namespace tavrel
