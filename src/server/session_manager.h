#pragma once
// The process-wide registry of live sessions and of the IDE connections that
// announced a session id. A session is one IDE window's Autopilot, bound to
// its IDE connection and, while the panel is open, to the panel's socket.
// Used from the event loop's thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/autopilot.h"
#include "libs/util/async/task_group.h"
#include "server/panel_sink.h"
#include "server/peer_limits.h"
#include "server/session_registry.h"
#include "server/websocket_connection.h"

namespace tavrel {
class PostHogLogger;
}

namespace tavrel::server {

class IdeProtocolServer;

class SessionNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A saved session whose file cannot be read back; the text is the reason.
class SessionFileUnreadable : public std::runtime_error {
 public:
  SessionFileUnreadable(std::string path, const std::string& reason)
      : std::runtime_error(reason), path(std::move(path)) {}
  std::string path;
};

struct Session {
  std::string session_id;
  AutopilotPtr autopilot;
  // The IDE connection the session was made for.
  std::shared_ptr<IdeProtocolServer> ide;
  // What goes to the panel; null until a panel registers.
  std::shared_ptr<PanelSink> panel;
  // Every panel that registered and may still be open, the latest one
  // (`panel`'s) among them: a session that goes closes them all, so that
  // none is left showing a session that no longer changes, or holding it.
  std::vector<std::weak_ptr<WebSocketConnection>> panels;
  // The session's background work (its runs, what its connections start);
  // cancelled when the session is removed or replaced.
  std::unique_ptr<TaskGroup> tasks;
  // No longer the registry's: removed, or replaced by a newer session of the
  // same id.
  bool dropped = false;

  // The panel's socket, or null.
  std::shared_ptr<WebSocketConnection> panel_socket() const { return panel ? panel->websocket() : nullptr; }
  // Hands the envelope over for the panel, when one is open and not
  // closing, and returns; a panel that goes away loses it without an error.
  void send_to_panel(std::string_view message_type, std::string_view data_json);
};
using SessionPtr = std::shared_ptr<Session>;

// What a panel is told when its session goes while it is open: the session
// was opened again (its IDE reconnected with its id), or it ended (another
// panel of it closed, or its start was called off).
inline constexpr std::string_view kPanelReasonReplaced = "This session was opened again in another window.";
inline constexpr std::string_view kPanelReasonEnded = "This session has ended.";

// Replaces the file at `path` with `text` so that a crash or a full disk
// leaves either the old file or the new one, never a torn one: the text goes
// to a temporary file in the same folder (".<name>.<pid>.XXXXXX", so that a
// start can tell whether its writer is still there), is flushed to disk, then
// renamed over `path`. The file is its owner's only (0600). Throws
// std::system_error; the old file is then untouched.
void write_file_atomically(const std::string& path, std::string_view text);

class SessionManager final : public SessionRegistry {
 public:
  // Sessions' task groups are children of `server_tasks`; their autopilots
  // are built on `services`. Both must outlive the manager.
  SessionManager(TaskGroup& server_tasks, const EngineServices& services)
      : server_tasks_(server_tasks), services_(services) {}
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Removes from the sessions folder the temporary files of saves a crash
  // interrupted and logs how many at info level; run once, as the server
  // starts. A temporary that names its writer (".<id>.json.<pid>.XXXXXX") goes
  // at once when that process is gone, and stays while it runs. One without
  // (an earlier version's, ".<id>.json.XXXXXX") stays while it changed within
  // `min_age`: another server sharing the folder may be writing it.
  void remove_stale_temporaries(std::chrono::seconds min_age = std::chrono::minutes(1));

  // What each session's peers may cost; sessions made later take the
  // queue limit.
  PeerLimits peer_limits;

  TaskGroup& server_tasks() { return server_tasks_; }
  PostHogLogger& telemetry() { return services_.telemetry(); }
  const EngineServices& services() const { return services_; }

  // How a session's autopilot is made; tests give one of their own.
  using AutopilotFactory = std::function<AutopilotPtr(IdePtr ide, TaskGroup& tasks, const EngineServices& services,
                                                      std::shared_ptr<FullState> full_state)>;
  void set_autopilot_factory(AutopilotFactory factory) { autopilot_factory_ = std::move(factory); }

  // Creates (or restores from its file) and registers a session for `ide`;
  // an empty or absent id gets a new random UUID. A live session of the same
  // id is saved, then replaced by one restored from its file. A file that cannot be read
  // throws SessionFileUnreadable. A start failure is recorded in the
  // session's history; a cancelled start registers nothing and rethrows.
  boost::asio::awaitable<SessionPtr> new_session(std::shared_ptr<IdeProtocolServer> ide,
                                                 std::optional<std::string> session_id);
  // The live session, or one restored from its file when an IDE connection
  // registered under the id has its session id set. Throws SessionNotFound
  // ("Session ID not recognized").
  boost::asio::awaitable<SessionPtr> get_session(std::string session_id);
  // Closes the session's IDE connection if still open and drops the session;
  // its other panels are closed ("This session has ended.").
  boost::asio::awaitable<void> remove_session(std::string session_id);
  // Undoes new_session's registration of a session whose start was called
  // off before the IDE had its id: nothing of it stays, runs or is saved.
  void forget_unstarted(const SessionPtr& session);
  boost::asio::awaitable<void> persist_session(std::string session_id) override;
  // From now on the session's messages go to `ws`.
  void register_websocket(const std::string& session_id, std::shared_ptr<WebSocketConnection> ws);
  // How long a panel may take nothing before it is closed.
  void set_panel_stall_timeout(std::chrono::milliseconds timeout) { panel_stall_timeout_ = timeout; }
  // Hand the message over for the session's panel and return.
  boost::asio::awaitable<void> send_ws_data(std::string session_id, std::string message_type,
                                            boost::json::value data);
  // The same, with `data` given as ready JSON text (the pushed state).
  boost::asio::awaitable<void> send_ws_text(std::string session_id, std::string_view message_type,
                                            std::string_view data_json);

  std::vector<std::string> session_ids() const override;
  SessionPtr find_session(std::string_view session_id) const;

  void register_ide(const std::string& session_id, std::shared_ptr<IdeProtocolServer> ide);
  // Drops the entry only when it is still `ide` (a newer connection keeps its own).
  void unregister_ide(const std::string& session_id, const IdeProtocolServer* ide);
  std::shared_ptr<IdeProtocolServer> registered_ide(std::string_view session_id) const;

 private:
  // Marks a session that is no longer the registry's: its work is cancelled
  // and its open panels are closed with `reason`.
  void drop(Session& session, std::string_view reason);
  // Hands the state over for the session's panel; throws SessionNotFound
  // once the session is dropped.
  static boost::asio::awaitable<void> push_state(std::string session_id, std::weak_ptr<Session> session,
                                                 StateTextPtr text);

  std::vector<std::pair<std::string, SessionPtr>> sessions_;  // in registration order
  std::vector<std::pair<std::string, std::shared_ptr<IdeProtocolServer>>> registered_ides_;
  AutopilotFactory autopilot_factory_;
  TaskGroup& server_tasks_;
  const EngineServices& services_;
  std::chrono::milliseconds panel_stall_timeout_ = kDefaultPanelStallTimeout;
};

}  // namespace tavrel::server
