/*
 * Puts together the callables with which the engine makes steps, a default policy and session
 * contexts. Each step factory returns a StepPtr, so its caller deals with the base type alone;
 * some fill in a new record's fields, others pass named values to a kind's build. The results are
 * gathered in one EngineServices, returned by value.
 */
#include "plugins/engine_assembly.h"

#include <stdexcept>

#include "plugins/context_providers/session_context_factory.h"
#include "plugins/policies/default_policy.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/model_edit_steps.h"

namespace tavrel {

namespace {

EngineStepFactories core_step_factories() {
  EngineStepFactories s;
  s.user_input = [](const std::string& text) -> StepPtr {
    auto step = make_record<UserInputStep>();
    step->user_input = text;
    return step;
  };
  s.display_error = [](std::exception_ptr error) -> StepPtr { return DisplayErrorStep::from_exception(error); };
  s.manual_edit = [](const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits) -> StepPtr {
    return ManualEditStep::from_sequence(edits);
  };
  s.file_system_edit = [](RecordPtr edit) -> StepPtr {
    auto fs_edit = std::dynamic_pointer_cast<FileSystemEdit>(edit);
    // The cast gives null for a missing edit as well as for a record of another type; the message
    // then ends in "None" or in that record's kind name.
    if (!fs_edit)
      throw std::invalid_argument("Unknown FileSystemEdit type: " + (edit ? edit->kind().name : std::string("None")));
    auto step = make_record<FileSystemEditStep>();
    step->edit = std::move(fs_edit);
    return step;
  };
  s.shell_commands = [](std::vector<std::string> cmds, std::optional<std::string> cwd, bool handle_error) -> StepPtr {
    auto step = make_record<ShellCommandsStep>();
    step->cmds = std::move(cmds);
    step->cwd = std::move(cwd);
    step->handle_error = handle_error;
    return step;
  };
  s.wait_for_user_confirmation = [](const std::string& prompt) -> StepPtr {
    auto step = make_record<WaitForUserConfirmationStep>();
    step->prompt = prompt;
    return step;
  };
  s.model_edit = [](ModelEditRequest request) -> StepPtr {
    Value::Array ranges;
    // request is the lambda's own object, so its ranges and strings can be moved out; each range
    // becomes a record behind its own shared pointer.
    for (RangeInFile& rif : request.range_in_files) ranges.emplace_back(std::make_shared<RangeInFile>(std::move(rif)));
    Value::Object values;
    values.emplace_back("range_in_files", std::move(ranges));
    values.emplace_back("user_input", std::move(request.user_input));
    values.emplace_back("description", std::move(request.description));
    // An unset name is left out of the values altogether, so build receives three entries instead
    // of four.
    if (request.name) values.emplace_back("name", std::move(*request.name));
    return DefaultModelEditCodeStep::build(values);
  };
  s.message = [](const std::string& name, const std::string& message, const std::string& description) -> StepPtr {
    return MessageStep::build(
        Value::Object{{"name", Value(name)}, {"message", Value(message)}, {"description", Value(description)}});
  };
  return s;
}

}  // namespace

EngineServices make_engine_services(PostHogLogger& telemetry, ContextIndex* embedded_index) {
  EngineServices services(telemetry);
  services.steps = core_step_factories();
  // Makes a new policy on each call, so callers do not share one default_step.
  services.default_policy = []() -> PolicyPtr { return make_record<DefaultPolicy>(); };
  services.session_context = session_context_factory(embedded_index);
  return services;
}

}  // namespace tavrel
