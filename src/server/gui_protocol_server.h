#pragma once
// The server's side of the chat panel's WebSocket (/gui/ws): what the user
// does in the panel reaches the session's Autopilot; the session's state
// goes back as state_update (pushed by the session manager).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "server/app_status.h"
#include "server/peer_limits.h"
#include "server/session_manager.h"
#include "server/websocket_connection.h"

namespace tavrel::server {

// The title of the virtual file that shows a step's model log.
inline constexpr std::string_view kLogsFileName = "tavrel_logs.txt";

// A step's model log as one text: the header sentence, then each entry,
// separated by a blank line, 44 "#" and a blank line.
std::string logs_text(const std::vector<std::string>& logs);

class AbstractGUIProtocolServer {
 public:
  virtual ~AbstractGUIProtocolServer() = default;
  virtual void handle_json(const std::string& message_type, const boost::json::object& data) = 0;
  virtual void on_main_input(std::string input) = 0;
  virtual void on_reverse_to_index(std::int64_t index) = 0;
  virtual void on_refinement_input(std::string input, std::int64_t index) = 0;
  virtual void on_step_user_input(std::string input, std::int64_t index) = 0;
  virtual void on_retry_at_index(std::int64_t index) = 0;
  virtual void on_clear_history() = 0;
  virtual void on_delete_at_index(std::int64_t index) = 0;
  virtual void select_context_item(std::string id, std::string query) = 0;
};

class GUIProtocolServer final : public AbstractGUIProtocolServer {
 public:
  // Operations run as tasks of the session's group.
  explicit GUIProtocolServer(SessionPtr session) : session(std::move(session)) {}

  SessionPtr session;
  std::shared_ptr<WebSocketConnection> websocket;
  // Closes `websocket` when too many of the panel's messages fail; none: no
  // limit.
  std::shared_ptr<FloodGuard> flood_guard;

  // Reads the members its type needs and starts the matching operation;
  // throws for a member that is missing or of the wrong type. Unknown types
  // are ignored.
  void handle_json(const std::string& message_type, const boost::json::object& data) override;
  void on_main_input(std::string input) override;
  void on_reverse_to_index(std::int64_t index) override;
  void on_refinement_input(std::string input, std::int64_t index) override;
  void on_step_user_input(std::string input, std::int64_t index) override;
  void on_retry_at_index(std::int64_t index) override;
  void on_clear_history() override;
  void on_delete_at_index(std::int64_t index) override;
  void select_context_item(std::string id, std::string query) override;
  void on_delete_context_with_ids(std::vector<std::string> ids);
  void on_toggle_adding_highlighted_code();
  void on_set_editing_at_indices(std::vector<std::string> indices);
  void on_show_logs_at_index(std::int64_t index);
  // A panel of patches that saw a gap gets the latest state whole.
  void on_request_full_state();
  boost::asio::awaitable<void> on_error(std::exception_ptr error);

 private:
  void start(boost::asio::awaitable<void> operation, std::string name);
};

// Whether a panel may connect: the session is live or can be restored
// (SessionManager::get_session). Runs before the socket is accepted. A saved
// session whose file cannot be read is logged at warning level and refused
// with UpgradeRefused (500).
boost::asio::awaitable<bool> admit_gui_connection(SessionManager& session_manager, std::string session_id);

// Serves one accepted /gui/ws connection until it ends, then saves and
// removes its session.
boost::asio::awaitable<void> serve_gui_connection(std::shared_ptr<WebSocketConnection> ws,
                                                  SessionManager& session_manager, const AppStatus& status,
                                                  TaskGroup& tasks);

}  // namespace tavrel::server
