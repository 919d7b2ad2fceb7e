#include "server/show_error.h"

#include "core/tavrel_sdk.h"
#include "libs/util/async/async_task.h"
#include "server/session_manager.h"

namespace tavrel::server {

void show_error_in_session(Session& session, std::exception_ptr error) {
  AutopilotPtr autopilot = session.autopilot;
  if (!autopilot || !autopilot->tavrel_sdk) return;
  // The coroutine holds the autopilot for as long as it runs.
  auto show = [](AutopilotPtr autopilot, std::exception_ptr error) -> boost::asio::awaitable<void> {
    co_await autopilot->show_error(std::move(error));
  };
  create_async_task(*session.tasks, show(autopilot, error), {}, "show error");
}

}  // namespace tavrel::server
