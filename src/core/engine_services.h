#pragma once
// What the engine needs from the layers above it and from the process: the
// steps it creates itself, the policy a session starts with, how a session
// gets its context items, and the process's telemetry. `main` builds one and
// hands it to the session manager, which hands it to every autopilot; tests
// build their own.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session_context.h"
#include "core/step.h"
#include "models/filesystem_edits.h"
#include "models/range_in_file.h"
#include "models/value.h"

namespace tavrel {

class PostHogLogger;

// A model-driven rewrite of ranges of files, as the SDK's edit_file asks.
struct ModelEditRequest {
  std::vector<RangeInFile> range_in_files;
  std::string user_input;
  std::string description;
  std::optional<std::string> name;
};

// The step kinds the engine creates; each factory fails with a clear
// std::logic_error when the program was assembled without it.
struct EngineStepFactories {
  std::function<StepPtr(const std::string& user_input)> user_input;
  std::function<StepPtr(std::exception_ptr error)> display_error;
  std::function<StepPtr(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits)> manual_edit;
  std::function<StepPtr(RecordPtr edit)> file_system_edit;
  std::function<StepPtr(std::vector<std::string> cmds, std::optional<std::string> cwd, bool handle_error)>
      shell_commands;
  std::function<StepPtr(const std::string& prompt)> wait_for_user_confirmation;
  std::function<StepPtr(ModelEditRequest request)> model_edit;
  // A shown message: its name, its text and the description the panel shows.
  std::function<StepPtr(const std::string& name, const std::string& message, const std::string& description)>
      message;
};

class EngineServices {
 public:
  explicit EngineServices(PostHogLogger& telemetry) : telemetry_(&telemetry) {}

  EngineStepFactories steps;
  // The policy of a new session (a configuration may override it).
  std::function<PolicyPtr()> default_policy;
  // How a session gets its context manager; unset: no providers.
  SessionContextFactory session_context;

  PostHogLogger& telemetry() const { return *telemetry_; }

  StepPtr user_input_step(const std::string& user_input) const;
  StepPtr display_error_step(std::exception_ptr error) const;
  StepPtr manual_edit_step(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits) const;
  StepPtr file_system_edit_step(RecordPtr edit) const;
  StepPtr shell_commands_step(std::vector<std::string> cmds, std::optional<std::string> cwd,
                              bool handle_error) const;
  StepPtr wait_for_user_confirmation_step(const std::string& prompt) const;
  StepPtr model_edit_step(ModelEditRequest request) const;
  StepPtr message_step(const std::string& name, const std::string& message, const std::string& description) const;
  PolicyPtr new_default_policy() const;  // null when none was given
  boost::asio::awaitable<SessionContextPtr> create_session_context(
      const TavrelConfig& config, std::shared_ptr<AbstractIdeProtocolServer> ide) const;

 private:
  PostHogLogger* telemetry_;
};

}  // namespace tavrel
