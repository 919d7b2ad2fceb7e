/*
 * Serves the chat panel's WebSocket: decides whether it may connect, turns its messages into calls
 * on the session's autopilot, and settles what becomes of the session when the socket ends. The
 * receive loop parses a frame and dispatches it by message type; most messages start a task in the
 * session's own group, so the loop can read on while the work runs. A failure in such a task is
 * shown in the session, whereas one in the loop itself ends the connection. Afterwards the session
 * is saved and removed, but only if this socket is still the session's own.
 */
#include "server/gui_protocol_server.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/autopilot.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"
#include "libs/util/protocol/data_fields.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"
#include "server/application.h"
#include "server/ide_protocol_server.h"
#include "server/show_error.h"

namespace tavrel::server {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::int_member;
using protocol::string_list;
using protocol::string_member;

namespace {

// The unnamed parameter lives in the coroutine's frame, so the session stays alive until the
// operation has finished, even if the manager has let go of it by then.
asio::awaitable<void> keep_session(SessionPtr, asio::awaitable<void> operation) { co_await std::move(operation); }

// Takes its arguments by value, since the coroutine may still be suspended after the connection
// that caused the error is gone. The guard hears of the error before it is shown.
asio::awaitable<void> display_error(SessionPtr session, std::shared_ptr<FloodGuard> guard,
                                    std::shared_ptr<WebSocketConnection> ws, std::exception_ptr error) {
  if (guard && ws) co_await guard->bad_message(*ws, session->session_id);
  co_await session->autopilot->show_error(error, "panel");
}

// Until the session's run ends (or the session goes, or the server stops).
asio::awaitable<void> finish_running_steps(const Session& session, const AppStatus& status) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Looks at the three conditions every 100 ms, so it may return that much after the run has
  // ended. The caller must hold the session meanwhile, as only a reference is taken here.
  while (session.autopilot->active() && !session.dropped && !status.should_exit) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The separator goes before each entry, the first included, so that it also sets off the heading;
// with no logs the heading stands alone.
std::string logs_text(const std::vector<std::string>& logs) {
  static const std::string separator = "\n\n" + std::string(44, '#') + "\n\n";
  std::string text = "This is a log of the exact prompt/completion pairs sent/received from the LLM during this step";
  for (const std::string& entry : logs) {
    text += separator;
    text += entry;
  }
  return text;
}

// Runs the operation in the session's task group, not the connection's, so that it can go on after
// the panel has left. The error callback copies the session, guard and socket instead of capturing
// `this`: this object is a local of serve_gui_connection and may be gone when the task fails.
void GUIProtocolServer::start(asio::awaitable<void> operation, std::string name) {
  SessionPtr s = session;
  create_async_task(*s->tasks, keep_session(s, std::move(operation)),
                    [s, guard = flood_guard, ws = websocket](std::exception_ptr error) {
                      return display_error(s, guard, ws, error);
                    },
                    std::move(name));
}

asio::awaitable<void> GUIProtocolServer::on_error(std::exception_ptr error) {
  return display_error(session, flood_guard, websocket, error);
}

// A message type not listed here is ignored. What is thrown before a task has started, such as a
// bad index for the logs, leaves through the receive loop and ends the connection; a failure
// inside a started task is only displayed.
void GUIProtocolServer::handle_json(const std::string& message_type, const json::object& data) {
  if (message_type == "main_input") {
    on_main_input(string_member(data, "input"));
  } else if (message_type == "step_user_input") {
    on_step_user_input(string_member(data, "input"), int_member(data, "index"));
  } else if (message_type == "refinement_input") {
    on_refinement_input(string_member(data, "input"), int_member(data, "index"));
  } else if (message_type == "reverse_to_index") {
    on_reverse_to_index(int_member(data, "index"));
  } else if (message_type == "retry_at_index") {
    on_retry_at_index(int_member(data, "index"));
  } else if (message_type == "clear_history") {
    on_clear_history();
  } else if (message_type == "delete_at_index") {
    on_delete_at_index(int_member(data, "index"));
  } else if (message_type == "delete_context_with_ids") {
    on_delete_context_with_ids(string_list(data, "ids"));
  } else if (message_type == "toggle_adding_highlighted_code") {
    on_toggle_adding_highlighted_code();
  } else if (message_type == "set_editing_at_indices") {
    on_set_editing_at_indices(string_list(data, "indices"));
  } else if (message_type == "show_logs_at_index") {
    on_show_logs_at_index(int_member(data, "index"));
  } else if (message_type == "select_context_item") {
    select_context_item(string_member(data, "id"), string_member(data, "query"));
  } else if (message_type == "request_full_state") {
    on_request_full_state();
  }
}

void GUIProtocolServer::on_main_input(std::string input) { start(session->autopilot->accept_user_input(std::move(input)), "main_input"); }
void GUIProtocolServer::on_reverse_to_index(std::int64_t index) { start(session->autopilot->reverse_to_index(index), "reverse_to_index"); }
void GUIProtocolServer::on_refinement_input(std::string input, std::int64_t index) {
  start(session->autopilot->accept_refinement_input(std::move(input), index), "refinement_input");
}
// Calls the autopilot directly, without a task, so an exception from it reaches the receive loop
// and not display_error.
void GUIProtocolServer::on_step_user_input(std::string input, std::int64_t index) {
  session->autopilot->give_user_input(std::move(input), index);
}
void GUIProtocolServer::on_retry_at_index(std::int64_t index) { start(session->autopilot->retry_at_index(index), "retry_at_index"); }
void GUIProtocolServer::on_clear_history() { start(session->autopilot->clear_history(), "clear_history"); }
void GUIProtocolServer::on_delete_at_index(std::int64_t index) { start(session->autopilot->delete_at_index(index), "delete_at_index"); }
void GUIProtocolServer::select_context_item(std::string id, std::string query) {
  start(session->autopilot->select_context_item(std::move(id), std::move(query)), "select_context_item");
}
void GUIProtocolServer::on_delete_context_with_ids(std::vector<std::string> ids) {
  start(session->autopilot->delete_context_with_ids(std::move(ids)), "delete_context_with_ids");
}
void GUIProtocolServer::on_toggle_adding_highlighted_code() { start(session->autopilot->toggle_adding_highlighted_code(), "toggle_adding_highlighted_code"); }
// The "indices" of the message are strings, and the autopilot takes them as ids, not as positions
// in the timeline.
void GUIProtocolServer::on_set_editing_at_indices(std::vector<std::string> indices) {
  start(session->autopilot->set_editing_at_ids(std::move(indices)), "set_editing_at_indices");
}

void GUIProtocolServer::on_request_full_state() {
  // Only the panel that is the session's own has patches to have missed.
  if (session->panel && session->panel->websocket() == websocket) session->panel->request_full_state();
}

void GUIProtocolServer::on_show_logs_at_index(std::int64_t index) {
  const auto& timeline = session->autopilot->history->timeline;
  // Checked while still signed: cast to size_t, -1 would become a huge position.
  if (index < 0 || index >= static_cast<std::int64_t>(timeline.size())) {
    throw std::out_of_range(fmt::format("No history entry at index {}", index));
  }
  // Joined now, not in the task, so later changes to the timeline cannot affect the text shown.
  std::string text = logs_text(timeline[static_cast<std::size_t>(index)]->logs);
  IdePtr ide = session->autopilot->ide;
  start(ide->showVirtualFile(std::string(kLogsFileName), std::move(text)), "show_logs_at_index");
}

// Has three outcomes: true when the manager can supply the session, false when there is none, and
// an UpgradeRefused with status 500 when its file cannot be read, so that a damaged session is not
// mistaken for a missing one.
asio::awaitable<bool> admit_gui_connection(SessionManager& manager, std::string session_id) {
  try {
    co_await manager.get_session(session_id);
    co_return true;
  } catch (const SessionNotFound&) {
    co_return false;
  } catch (const SessionFileUnreadable& e) {
    // The file stays as it is: the user may want it back.
    logger().warning("Refused the panel of session " + session_id + ": cannot restore it from " + e.path + ": " +
                     e.what());
    throw UpgradeRefused(500, "The saved session cannot be read");
  }
}

// Leaves the connection's own task group unused: that group is closed when this handler returns,
// while the panel's operations belong to the session.
asio::awaitable<void> serve_gui_connection(std::shared_ptr<WebSocketConnection> ws, SessionManager& manager,
                                           const AppStatus& status, TaskGroup&) {
  const std::string session_id = ws->query_param("session_id").value_or("");
  // Looked up before the socket was accepted; gone since then only when the
  // panel of the same session closed meanwhile.
  SessionPtr session = co_await manager.get_session(session_id);
  logger().debug("Received websocket connection at url: " + ws->path() + "?session_id=" + session_id);
  logger().debug("Session started");
  manager.register_websocket(session_id, ws);
  GUIProtocolServer gui(session);
  gui.websocket = ws;
  gui.flood_guard = std::make_shared<FloodGuard>(manager.peer_limits, "panel");

  // Kept for later because a catch block cannot use co_await, and the closing and saving below
  // must happen after a failure too.
  std::exception_ptr failure;
  try {
    // Comes before the first receive, so no message is handled until it is done; if it throws, the
    // connection ends as it does for a failure in the loop.
    co_await session->autopilot->update_subscribers();
    while (!status.should_exit) {
      std::optional<std::string> frame = co_await ws->receive();
      if (!frame) {
        logger().debug("GUI websocket disconnected");
        break;
      }
      logger().debug("Received GUI message " + capped_for_log(*frame));
      std::optional<protocol::Envelope> envelope = protocol::parse_envelope(*frame);
      if (!envelope) continue;
      if (!envelope->type_is_string) continue;  // names no message of the panel
      if (gui.flood_guard->closed()) continue;  // closing: its messages are not handled any more
      // Stands in for data that is not an object, so the handlers can look up members without
      // checking for that themselves. It is static, so one empty object serves all frames.
      static const json::object no_members;
      const json::value& data = envelope->data;
      gui.handle_json(envelope->message_type, data.is_object() ? data.as_object() : no_members);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().debug("ERROR in gui websocket: " + exception_title(failure));
    manager.telemetry().capture_event(
        "gui_error", {{"error_title", exception_title(failure)}, {"error_message", format_exception(failure)}});
    show_error_in_session(*session, failure);
  }

  logger().debug("Closing gui websocket");
  // A panel dropped for not reading did not end the conversation: what the
  // session is running finishes, so that the saved session holds it whole.
  const bool stalled = session->panel && session->panel->websocket() == ws && session->panel->stalled();
  if (!stalled && ws->timed_out()) {
    logger().warning("Closed the panel of session " + session_id + ": it stopped answering");
  }
  // A stopping server is going away, not ending the conversation.
  if (!ws->client_disconnected()) co_await ws->close(status.should_exit ? kCloseGoingAway : kCloseNormal);
  // Uses `stalled` as read before the close, since another panel may have become the session's own
  // during that wait. The steps finish before the save below, which can then include their
  // results.
  if (stalled || ws->timed_out()) co_await finish_running_steps(*session, status);
  // Another panel of the same session may have taken over meanwhile; only the
  // panel that is the session's own ends it. A session replaced meanwhile
  // was saved when it was replaced; its successor is not this panel's.
  if (manager.find_session(session_id) == session && session->panel_socket() == ws) {
    // Saved first, while the manager still holds the session under this id.
    co_await manager.persist_session(session_id);
    co_await manager.remove_session(session_id);
  }
  // Rethrown last, so that the caller learns of the failure only once the socket and the session
  // have been dealt with.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrel::server
