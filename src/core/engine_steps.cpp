/*
 * Keeps one table of step constructors for the whole program and turns each make_ call into a
 * checked call through it. The concrete steps must fill the table before the engine creates a
 * step, since an unfilled entry makes the call throw. build_step takes another route and looks the
 * kind up by name among the registered kinds.
 */
#include "core/engine_steps.h"

#include <stdexcept>

namespace tavrel {

// Built on first use, so steps can register from static initialisers in whatever order those run.
EngineSteps& engine_steps() {
  static EngineSteps steps;
  return steps;
}

namespace {
template <class F>
const F& need(const F& f, const char* kind) {
  if (!f) throw std::logic_error(std::string("the ") + kind + " kind is not linked into the program");
  return f;
}
}  // namespace

StepPtr make_user_input_step(const std::string& user_input) {
  return need(engine_steps().user_input, "UserInputStep")(user_input);
}

StepPtr make_display_error_step(std::exception_ptr error) {
  return need(engine_steps().display_error, "DisplayErrorStep")(std::move(error));
}

StepPtr make_manual_edit_step(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits) {
  return need(engine_steps().manual_edit, "ManualEditStep")(edits);
}

StepPtr make_file_system_edit_step(RecordPtr edit) {
  return need(engine_steps().file_system_edit, "FileSystemEditStep")(std::move(edit));
}

StepPtr make_shell_commands_step(std::vector<std::string> cmds, std::optional<std::string> cwd, bool handle_error) {
  return need(engine_steps().shell_commands, "ShellCommandsStep")(std::move(cmds), std::move(cwd), handle_error);
}

StepPtr make_wait_for_user_confirmation_step(const std::string& prompt) {
  return need(engine_steps().wait_for_user_confirmation, "WaitForUserConfirmationStep")(prompt);
}

StepPtr build_step(const std::string& kind_name, const Value::Object& values) {
  const KindInfo* kind = find_kind(kind_name);
  if (!kind || !kind->is_subkind_of(Step::kind_info()))
    throw std::logic_error("the " + kind_name + " kind is not linked into the program");
  // The subkind check above is what makes this unchecked cast valid.
  return std::static_pointer_cast<Step>(kind->build(values));
}

}  // namespace tavrel
