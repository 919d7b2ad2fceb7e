/*
 * Forwards requests for steps, policies and session contexts to functions stored in
 * EngineServices, so callers can create these objects without knowing their concrete types. The
 * step methods go through need, which throws for a function that was not set. The policy and the
 * session context are optional and have fallbacks instead.
 */
#include "core/engine_services.h"

#include <stdexcept>

namespace tavrel {

namespace {
// Returns the function it was given by reference, so the argument must outlive the call made on
// the result; the members passed here do. An unset "MessageStep" gives the error "the MessageStep
// kind is not part of this program".
template <class F>
const F& need(const F& f, const char* kind) {
  if (!f) throw std::logic_error(std::string("the ") + kind + " kind is not part of this program");
  return f;
}
}  // namespace

StepPtr EngineServices::user_input_step(const std::string& user_input) const {
  return need(steps.user_input, "UserInputStep")(user_input);
}

StepPtr EngineServices::display_error_step(std::exception_ptr error) const {
  return need(steps.display_error, "DisplayErrorStep")(std::move(error));
}

StepPtr EngineServices::manual_edit_step(const std::vector<std::shared_ptr<FileEditWithFullContents>>& edits) const {
  return need(steps.manual_edit, "ManualEditStep")(edits);
}

StepPtr EngineServices::file_system_edit_step(RecordPtr edit) const {
  return need(steps.file_system_edit, "FileSystemEditStep")(std::move(edit));
}

StepPtr EngineServices::shell_commands_step(std::vector<std::string> cmds, std::optional<std::string> cwd,
                                            bool handle_error) const {
  return need(steps.shell_commands, "ShellCommandsStep")(std::move(cmds), std::move(cwd), handle_error);
}

StepPtr EngineServices::wait_for_user_confirmation_step(const std::string& prompt) const {
  return need(steps.wait_for_user_confirmation, "WaitForUserConfirmationStep")(prompt);
}

StepPtr EngineServices::model_edit_step(ModelEditRequest request) const {
  return need(steps.model_edit, "DefaultModelEditCodeStep")(std::move(request));
}

StepPtr EngineServices::message_step(const std::string& name, const std::string& message,
                                     const std::string& description) const {
  return need(steps.message, "MessageStep")(name, message, description);
}

// Unlike the steps, an unset function is no error here: the caller gets a null policy and has to
// allow for it.
PolicyPtr EngineServices::new_default_policy() const { return default_policy ? default_policy() : nullptr; }

// An awaitable starts running only when it is awaited, and `config` is held by reference, so the
// configuration must stay alive until the coroutine has finished.
boost::asio::awaitable<SessionContextPtr> EngineServices::create_session_context(
    const TavrelConfig& config, std::shared_ptr<AbstractIdeProtocolServer> ide) const {
  // Without a creator function `ide` goes unused and the session gets an EmptySessionContext, so
  // the result is not null on that path.
  if (session_context) co_return co_await session_context(config, std::move(ide));
  co_return std::make_shared<EmptySessionContext>();
}

}  // namespace tavrel
