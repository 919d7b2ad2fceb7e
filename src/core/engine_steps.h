#pragma once
// The step kinds that the engine itself creates (a user's input, a shown
// error, recorded manual edits, a file-system edit, shell commands, a wait
// for confirmation) live with the other concrete steps, above the engine.
// They hand the engine their constructors when the program starts; the
// model-driven code edit is built by kind name.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/step.h"
#include "models/filesystem_edits.h"
#include "models/value.h"

namespace tavrel {

struct EngineSteps {
  std::function<StepPtr(const std::string& user_input)> user_input;
  std::function<StepPtr(std::exception_ptr error)> display_error;
  std::function<StepPtr(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits)> manual_edit;
  std::function<StepPtr(RecordPtr edit)> file_system_edit;
  std::function<StepPtr(std::vector<std::string> cmds, std::optional<std::string> cwd, bool handle_error)>
      shell_commands;
  std::function<StepPtr(const std::string& prompt)> wait_for_user_confirmation;
};

// Filled by the concrete steps at start-up.
EngineSteps& engine_steps();

// Each of these fails with std::logic_error when its kind is not linked in.
StepPtr make_user_input_step(const std::string& user_input);
StepPtr make_display_error_step(std::exception_ptr error);
StepPtr make_manual_edit_step(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits);
StepPtr make_file_system_edit_step(RecordPtr edit);
StepPtr make_shell_commands_step(std::vector<std::string> cmds, std::optional<std::string> cwd, bool handle_error);
StepPtr make_wait_for_user_confirmation_step(const std::string& prompt);

// A step of the registered kind `kind_name` built from named values.
StepPtr build_step(const std::string& kind_name, const Value::Object& values);

}  // namespace tavrel
