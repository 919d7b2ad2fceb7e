/*
 * Carries one IDE WebSocket from its greeting to its close. serve_ide_connection() runs
 * initialize() to learn the workspace directory and unique id, replays the frames that came too
 * early, then passes each received frame to dispatch_frame(). That starts one task per message,
 * which goes through handle_in_task() to handle_json(); work for the Autopilot moves on into a
 * task of the session. The receive loop does not wait for handlers, so those of different messages
 * can overlap. What a handler throws goes to on_error(), while what the loop itself throws ends
 * the connection.
 */
#include "server/ide_protocol_server.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/autopilot.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"
#include "libs/util/protocol/data_fields.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"
#include "server/session_manager.h"
#include "server/show_error.h"

// An IDE connection: its handshake, the dispatch of the IDE's messages and
// the connection's life; the requests to the IDE are in
// ide_protocol_server.cpp.

namespace tavrel::server {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::array_member;
using protocol::bool_member;
using protocol::envelope_text;
using protocol::int_member;
using protocol::parse_envelope;
using protocol::string_member;

namespace {

// The IDE's replies to requests: handed to the request waiting in sub_queue under their type.
// showSuggestion is also a request of the server's; the IDE answers each
// suggestion of showSuggestionsAndWait with one.
bool is_reply_type(std::string_view type) {
  // A reply type added to the protocol has to be listed here: handle_json() throws
  // UnknownMessageType for a type that neither this list nor one of its own branches knows.
  return type == "highlightedCode" || type == "openFiles" || type == "visibleFiles" || type == "readFile" ||
         type == "editFile" || type == "getUserSecret" || type == "runCommand" || type == "showSuggestion";
}

// Holds `self` by value: the coroutine frame then keeps the connection object alive for as long as
// handle_json(), which has only a plain `this`, is suspended.
asio::awaitable<void> handle_in_task(std::shared_ptr<IdeProtocolServer> self, std::string message_type,
                                     json::value data) {
  if (is_reply_type(message_type) && !data.is_object()) {
    // Still the answer its request waits for: the request fails on it at
    // once (its reply is not an object) rather than after its time-out.
    const auto executor = co_await asio::this_coro::executor;
    self->take_reply(message_type, std::move(data), executor);
    co_return;
  }
  // if_object() gives null for an array, string, number or null. The throw fails only this
  // message's task; the receive loop goes on.
  json::object* object = data.if_object();
  if (!object) throw std::invalid_argument("The data of " + message_type + " must be an object");
  co_await self->handle_json(std::move(message_type), std::move(*object));
}

// The unnamed parameter still matters: it lives in the coroutine frame and so keeps the connection
// object alive until the operation ends.
asio::awaitable<void> run_in_task(std::shared_ptr<IdeProtocolServer>, asio::awaitable<void> operation) {
  co_await std::move(operation);
}

asio::awaitable<void> error_in_task(std::shared_ptr<IdeProtocolServer> self, std::exception_ptr error) {
  co_await self->on_error(error);
}

// Needs no session, so a failure during the handshake is recorded too.
void capture_failure(PostHogLogger& telemetry, const std::exception_ptr& error) {
  telemetry.capture_event("gui_error",
                          {{"error_title", exception_title(error)}, {"error_message", format_exception(error)}});
}

// The search engine is started beside the connection, not before it: an
// installation may download for a long while, and the IDE's handshake and
// messages need not wait for it.
asio::awaitable<void> start_search_engine(SearchEngineStarter start) {
  // A failed start ends here as two debug lines, and the IDE connection carries on without the
  // engine. `start` is a by-value parameter, so the callable outlives the coroutine it returns,
  // which may still use its captures.
  try {
    co_await start();
  } catch (const std::exception& e) {
    logger().debug("Failed to start MeiliSearch");
    logger().debug(e.what());
  }
}

}  // namespace

UnknownMessageType::UnknownMessageType(const std::string& message_type)
    : std::runtime_error("Unknown message type " + message_type) {}

// ------------------------------------------------------------ handshake, dispatch

asio::awaitable<std::vector<std::string>> IdeProtocolServer::initialize(std::optional<std::string> id) {
  // Set before the first suspension, so session() can already look up the id while the handshake
  // waits.
  session_id = std::move(id);
  co_await _send_json(std::string("workspaceDirectory"), json::object());
  // Both requests go out before either answer is read. The loop below therefore accepts the
  // answers in either order, and an answer sent twice just overwrites the earlier value.
  co_await _send_json(std::string("uniqueId"), json::object());
  std::vector<std::string> held_back;
  std::size_t held_bytes = 0;
  bool have_workspace = false;
  bool have_unique_id = false;
  while (!(have_workspace && have_unique_id)) {
    std::optional<std::string> frame = co_await websocket->receive();
    // The eof code is what serve_ide_connection() recognises as an ordinary disconnect; another
    // code would be reported as a failure.
    if (!frame) throw boost::system::system_error(asio::error::eof, "IDE disconnected during the handshake");
    auto envelope = parse_envelope(*frame);
    // A frame that does not parse is dropped and does not count towards the held limits.
    if (!envelope) continue;
    logger().debug("Received message while initializing " + capped_for_log(envelope->message_type));
    if (envelope->message_type == "workspaceDirectory") {
      // as_object() throws when the data is of another kind. Here that ends the whole connection,
      // whereas after the handshake a bad message fails only its own task.
      workspace_directory = string_member(envelope->data.as_object(), "workspaceDirectory");
      have_workspace = true;
    } else if (envelope->message_type == "uniqueId") {
      unique_id = string_member(envelope->data.as_object(), "uniqueId");
      have_unique_id = true;
    } else {
      // Held until the handshake ends, which only the IDE decides: bounded.
      if (held_back.size() + 1 > kMaxHeldFrames || held_bytes + frame->size() > kMaxHeldBytes) {
        throw HandshakeOverflow(fmt::format("more than {} messages or {} bytes came before its handshake ended",
                                            kMaxHeldFrames, kMaxHeldBytes));
      }
      // The size has to be added before the move below, which leaves the string's content
      // unspecified. The check above includes the new frame, so both limits can be reached
      // exactly: with a limit of 3 frames the third is held and the fourth throws.
      held_bytes += frame->size();
      held_back.push_back(std::move(*frame));
    }
  }
  co_return held_back;
}

// Returns without waiting for the message's handler. It has to: a handler may itself wait for an
// IDE reply, and that reply can arrive only through the receive loop that calls this.
void IdeProtocolServer::dispatch_frame(const std::string& text) {
  auto envelope = parse_envelope(text);
  if (!envelope) return;
  logger().debug("Received IDE message: " + capped_for_log(envelope->message_type));
  // Frames still arriving once the flood guard has closed the connection are dropped here, so they
  // start no more tasks.
  if (!connection_tasks_ || flood_guard.closed()) return;
  auto self = shared_from_this();
  std::string name = envelope->message_type;
  create_async_task(*connection_tasks_, handle_in_task(self, envelope->message_type, std::move(envelope->data)),
                    [self](std::exception_ptr e) { return error_in_task(self, e); }, std::move(name));
}

// Throws for a message it cannot use; the task started by dispatch_frame() passes the exception to
// on_error(). Branches for the Autopilot return once its task is started, not when its work is
// done.
asio::awaitable<void> IdeProtocolServer::handle_json(std::string message_type, json::object data) {
  if (message_type == "workspaceDirectory") {
    workspace_directory = string_member(data, "workspaceDirectory");
  } else if (message_type == "uniqueId") {
    unique_id = string_member(data, "uniqueId");
  } else if (message_type == "getSessionId") {
    co_await getSessionId();
  } else if (message_type == "setFileOpen") {
    co_await setFileOpen(string_member(data, "filepath"), bool_member(data, "open"));
  } else if (message_type == "setSuggestionsLocked") {
    co_await setSuggestionsLocked(string_member(data, "filepath"), bool_member(data, "locked"));
  } else if (message_type == "fileEdits") {
    std::vector<std::shared_ptr<FileEditWithFullContents>> edits;
    for (const json::value& v : array_member(data, "fileEdits")) edits.push_back(FileEditWithFullContents::from_json(v));
    co_await onFileEdits(std::move(edits));
  } else if (message_type == "highlightedCodePush") {
    std::vector<RangeInFileWithContents> ranges;
    for (const json::value& v : array_member(data, "highlightedCode")) ranges.push_back(*RangeInFileWithContents::from_json(v));
    co_await onHighlightedCodeUpdate(std::move(ranges));
  } else if (message_type == "commandOutput") {
    co_await onCommandOutput(string_member(data, "output"));
  } else if (message_type == "acceptRejectSuggestion") {
    co_await onAcceptRejectSuggestion(bool_member(data, "accepted"));
  } else if (message_type == "acceptRejectDiff") {
    co_await onAcceptRejectDiff(bool_member(data, "accepted"));
  } else if (message_type == "mainUserInput") {
    co_await onMainUserInput(string_member(data, "input"));
  } else if (message_type == "deleteAtIndex") {
    co_await onDeleteAtIndex(int_member(data, "index"));
  } else if (is_reply_type(message_type)) {
    const auto executor = co_await asio::this_coro::executor;
    take_reply(message_type, std::move(data), executor);
  } else {
    throw UnknownMessageType(message_type);
  }
}

// Looks the session up by id on each call instead of keeping a pointer, so one that has ended is
// not kept alive from here. Callers must expect null, as before an id is known.
SessionPtr IdeProtocolServer::session() const {
  if (!session_id) return nullptr;
  return session_manager.find_session(*session_id);
}

// Uses the session's task group, not the connection's. An asio awaitable does not run until it is
// awaited, so `operation` begins inside the new task and its exceptions reach on_error() too.
void IdeProtocolServer::start_autopilot_task(Session& session, asio::awaitable<void> operation, std::string name) {
  auto self = shared_from_this();
  create_async_task(*session.tasks, run_in_task(self, std::move(operation)),
                    [self](std::exception_ptr e) { return error_in_task(self, e); }, std::move(name));
}

asio::awaitable<void> IdeProtocolServer::on_error(std::exception_ptr error) {
  auto self = shared_from_this();
  // Comes first so that a failure counts even without a session. The session is looked up only
  // afterwards, since it may go away during this wait.
  co_await flood_guard.bad_message(*websocket, session_id.value_or(""));
  SessionPtr live = session();
  if (!live) co_return;
  co_await live->autopilot->show_error(error, "IDE");
}

// ------------------------------------------------------------ the IDE's messages

asio::awaitable<void> IdeProtocolServer::getSessionId() {
  SessionPtr session = co_await session_manager.new_session(shared_from_this(), session_id);
  json::object data{{"sessionId", session->session_id}};
  co_await _send_json(std::string("getSessionId"), std::move(data));
  // The IDE left (or the server stops) before it had its id: the session,
  // welcome and all, is nobody's.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    // Must precede the throw, which leaves this function as the last holder here of the new
    // session. The check is explicit because a cancellation arriving as the send completes need
    // not make the send throw.
    session_manager.forget_unstarted(session);
    throw boost::system::system_error(asio::error::operation_aborted, "The session's start was called off");
  }
}

asio::awaitable<void> IdeProtocolServer::onFileEdits(std::vector<std::shared_ptr<FileEditWithFullContents>>) {
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onHighlightedCodeUpdate(std::vector<RangeInFileWithContents> ranges) {
  // Without a live session the message is dropped silently; the same holds for the command output,
  // user input and deletion handlers below.
  if (SessionPtr live = session()) start_autopilot_task(*live, live->autopilot->handle_highlighted_code(std::move(ranges)), "highlightedCodePush");
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onCommandOutput(std::string output) {
  if (SessionPtr live = session()) start_autopilot_task(*live, live->autopilot->handle_command_output(std::move(output)), "commandOutput");
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onMainUserInput(std::string input) {
  if (SessionPtr live = session()) start_autopilot_task(*live, live->autopilot->accept_user_input(std::move(input)), "mainUserInput");
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onDeleteAtIndex(std::int64_t index) {
  if (SessionPtr live = session()) start_autopilot_task(*live, live->autopilot->delete_at_index(index), "deleteAtIndex");
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onAcceptRejectSuggestion(bool accepted) {
  // Recorded whether or not a session is live, since nothing here depends on one.
  session_manager.telemetry().capture_event("accept_reject_suggestion", {{"accepted", accepted}});
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onAcceptRejectDiff(bool accepted) {
  session_manager.telemetry().capture_event("accept_reject_diff", {{"accepted", accepted}});
  co_return;
}

asio::awaitable<void> IdeProtocolServer::onFileSystemUpdate(FileSystemEditPtr) { co_return; }
asio::awaitable<void> IdeProtocolServer::onCloseGUI(std::string) { co_return; }
asio::awaitable<void> IdeProtocolServer::onOpenGUIRequest() { co_return; }

// ------------------------------------------------------------ the connection

asio::awaitable<void> serve_ide_connection(std::shared_ptr<WebSocketConnection> ws, SessionManager& manager,
                                           const AppStatus& status, TaskGroup& tasks,
                                           SearchEngineStarter start_engine) {
  logger().debug("Accepted websocket connection from " + ws->remote_address());
  PostHogLogger& telemetry = manager.telemetry();
  // Must be owned by a shared_ptr: dispatch_frame() and others call shared_from_this().
  auto ide = std::make_shared<IdeProtocolServer>(manager, ws, tasks);
  // Failures are noted here and handled after the try block, because C++ forbids co_await inside a
  // catch handler and closing the socket needs it. It also lets each way out share one cleanup.
  std::exception_ptr failure;
  bool overflowed = false;
  try {
    co_await ws->send(envelope_text("connected", "{}"));
    // Shared by every connection: not ended when this one ends.
    if (start_engine) {
      create_async_task(manager.server_tasks(), start_search_engine(std::move(start_engine)), {},
                        "start MeiliSearch");
    }
    std::optional<std::string> query_id = ws->query_param("session_id");
    // Registered before the handshake, so the manager knows this connection by its id while
    // initialize() still waits.
    if (query_id) manager.register_ide(*query_id, ide);
    std::vector<std::string> held_back = co_await ide->initialize(query_id);
    telemetry.capture_event("session_started",
                            {{"session_id", ide->session_id ? json::value(*ide->session_id) : json::value(nullptr)}});
    // Replayed before the next receive(), so early messages start their tasks ahead of later ones,
    // in the order they arrived.
    for (const std::string& text : held_back) ide->dispatch_frame(text);
    bool disconnected = false;
    // The flag is read only between frames; a receive() already waiting has to return before a
    // stop is noticed.
    while (!status.should_exit) {
      std::optional<std::string> frame = co_await ws->receive();
      if (!frame) {
        disconnected = true;
        break;
      }
      ide->dispatch_frame(*frame);
    }
    if (disconnected) {
      logger().debug("IDE wbsocket disconnected");
    } else {
      logger().debug("Closing ide websocket");
    }
  } catch (const HandshakeOverflow& e) {
    // The IDE's fault, which nothing in a session can mend: its connection ends.
    logger().warning("Closing the IDE connection from " + ws->remote_address() + ": " + e.what());
    overflowed = true;
  } catch (const boost::system::system_error& e) {
    // Covers the eof thrown by initialize(). Other codes, such as operation_aborted, count as
    // failures.
    if (e.code() == asio::error::eof) {
      logger().debug("IDE wbsocket disconnected");
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  ide->connection_ended();
  if (failure) {
    logger().debug("Error in ide websocket: " + exception_title(failure));
    capture_failure(telemetry, failure);
    // Shown only when a session is live; a connection that failed before having one leaves just
    // the log line and the telemetry event.
    if (SessionPtr session = ide->session()) show_error_in_session(*session, failure);
  }

  logger().debug("Closing ide websocket");
  // A stopping server is going away, not ending the conversation.
  if (overflowed) {
    co_await ws->close(kClosePolicyViolation, std::string(kHandshakeOverflowReason));
  } else if (!ws->client_disconnected()) {
    // A connection that failed while the server keeps running also closes with kCloseNormal; the
    // failure travels by the rethrow at the end.
    co_await ws->close(status.should_exit ? kCloseGoingAway : kCloseNormal);
  }
  // Sent even when the handshake failed, so it can occur without a matching session_started.
  telemetry.capture_event("session_ended",
                          {{"session_id", ide->session_id ? json::value(*ide->session_id) : json::value(nullptr)}});
  // Passes the object's address along with the id, which lets the manager tell this connection
  // from another registered under the same id.
  if (ide->session_id) manager.unregister_ide(*ide->session_id, ide.get());
  // Comes last, since throwing earlier would skip the close and the unregistering. The exception
  // keeps its type, so a caller that treats PeerError separately, as serve_websocket() does, still
  // can.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrel::server
