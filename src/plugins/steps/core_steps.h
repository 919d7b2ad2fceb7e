#pragma once
// The small step kinds the engine and the other steps rely on.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/reversible_step.h"
#include "core/step.h"
#include "models/filesystem_edits.h"

namespace tavrel {

// Ends the name of the message step that carries a model's suggestion.
inline constexpr std::string_view AI_ASSISTED_STRING = "(\u2728 AI-Assisted \u2728)";

// Whether a command's output shows an error ("Traceback" or "SyntaxError").
bool output_contains_error(std::string_view output);

// Shows a message in the history; its description is the message.
class MessageStep : public RecordBase<MessageStep, Step> {
 public:
  TAVREL_KIND(MessageStep)
  MessageStep() { name = "Message"; }
  std::string message;

  static void declare_fields(KindBuilder<MessageStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// Shows an error: running it fails with the error's text, titled with the
// step's name.
class DisplayErrorStep : public RecordBase<DisplayErrorStep, Step> {
 public:
  TAVREL_KIND(DisplayErrorStep)
  DisplayErrorStep() { name = "Error in the Tavrel server"; }
  // The error's text as the user is shown it (user_error_text), ending with
  // LF; null unless built from an exception. Its C++ kind and stack trace go
  // to the log only.
  boost::json::value e;

  static void declare_fields(KindBuilder<DisplayErrorStep>& k);
  void post_init() override;
  static std::shared_ptr<DisplayErrorStep> from_exception(std::exception_ptr error);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// Carries out a file-system edit through the IDE, keeping its reverse.
class FileSystemEditStep : public RecordBase<FileSystemEditStep, ReversibleStep> {
 public:
  TAVREL_KIND(FileSystemEditStep)
  FileSystemEditStep() { hide = true; }
  FileSystemEditPtr edit;
  EditDiffPtr _diff;  // set by run, read by reverse

  static void declare_fields(KindBuilder<FileSystemEditStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
  boost::asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override;
};

// Runs commands in the IDE; an output showing an error fails the step with a
// model's suggestion.
class ShellCommandsStep : public RecordBase<ShellCommandsStep, Step> {
 public:
  TAVREL_KIND(ShellCommandsStep)
  ShellCommandsStep() { name = "Run Shell Commands"; }
  std::vector<std::string> cmds;
  std::optional<std::string> cwd;  // recorded; the IDE's runCommand takes no folder
  bool handle_error = true;

  static void declare_fields(KindBuilder<ShellCommandsStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The error prompt of ShellCommandsStep, filled and dedented.
std::string shell_error_prompt(std::string_view cmd, std::string_view output);

// Has a model rewrite a whole file.
class EditFileStep : public RecordBase<EditFileStep, Step> {
 public:
  TAVREL_KIND(EditFileStep)
  EditFileStep() { hide = true; }
  std::string filepath;
  std::string prompt;

  static void declare_fields(KindBuilder<EditFileStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// Edits the user made by hand; reversing undoes them, the last first.
class ManualEditStep : public RecordBase<ManualEditStep, ReversibleStep> {
 public:
  TAVREL_KIND(ManualEditStep)
  ManualEditStep() { hide = true; }
  EditDiffPtr edit_diff;

  static void declare_fields(KindBuilder<ManualEditStep>& k);
  static std::shared_ptr<ManualEditStep> from_sequence(
      const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits);
  bool is_manual_edit() const override { return true; }
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
  boost::asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override;
};

// The user's main input, recorded as a user chat message.
class UserInputStep : public RecordBase<UserInputStep, Step> {
 public:
  TAVREL_KIND(UserInputStep)
  UserInputStep() {
    name = "User Input";
    manage_own_chat_context = true;
  }
  std::string user_input;

  static void declare_fields(KindBuilder<UserInputStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class WaitForUserInputStep : public RecordBase<WaitForUserInputStep, Step> {
 public:
  TAVREL_KIND(WaitForUserInputStep)
  WaitForUserInputStep() { name = "Waiting for user input"; }
  std::string prompt;
  std::optional<std::string> _response;

  static void declare_fields(KindBuilder<WaitForUserInputStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class WaitForUserConfirmationStep : public RecordBase<WaitForUserConfirmationStep, Step> {
 public:
  TAVREL_KIND(WaitForUserConfirmationStep)
  WaitForUserConfirmationStep() { name = "Waiting for user confirmation"; }
  std::string prompt;

  static void declare_fields(KindBuilder<WaitForUserConfirmationStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

}  // namespace tavrel
