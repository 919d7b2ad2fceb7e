#include "server/show_error.h"

#include "core/tavrel_sdk.h"
#include "libs/util/async/async_task.h"
#include "plugins/steps/core_steps.h"
#include "server/session_manager.h"

namespace tavrel::server {

boost::asio::awaitable<void> show_error(AutopilotPtr autopilot, std::exception_ptr error) {
  if (!autopilot->tavrel_sdk) co_return;
  co_await autopilot->tavrel_sdk->run_step(DisplayErrorStep::from_exception(error));
}

void show_error_in_session(Session& session, std::exception_ptr error) {
  AutopilotPtr autopilot = session.autopilot;
  if (!autopilot || !autopilot->tavrel_sdk) return;
  create_async_task(*session.tasks, show_error(autopilot, error), {}, "show error");
}

}  // namespace tavrel::server
