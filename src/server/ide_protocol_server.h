#pragma once
// The server's side of an IDE extension's WebSocket (/ide/ws): the
// handshake, the dispatch of the IDE's messages, and the requests to the IDE,
// whose replies carry no request id and are matched by message type, first
// come first served, each wait bounded to 20 seconds.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/ide_protocol.h"
#include "libs/util/async/subscription_queue.h"
#include "libs/util/async/task_group.h"
#include "server/app_status.h"
#include "server/peer_limits.h"
#include "server/websocket_connection.h"

namespace tavrel {
class Autopilot;
}

namespace tavrel::server {

class SessionManager;
struct Session;

// Raised for a message type the IDE protocol does not know; its text holds
// both arguments.
class UnknownMessageType : public std::runtime_error {
 public:
  explicit UnknownMessageType(const std::string& message_type);
};

// The IDE sent more before its handshake ended than a connection holds.
class HandshakeOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a connection holds back before its handshake ends; one frame more
// closes it (kClosePolicyViolation, kHandshakeOverflowReason).
inline constexpr std::size_t kMaxHeldFrames = 64;
inline constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
inline constexpr std::string_view kHandshakeOverflowReason = "too many messages before the handshake ended";

class IdeProtocolServer final : public AbstractIdeProtocolServer,
                                public std::enable_shared_from_this<IdeProtocolServer> {
 public:
  // The handling of each message is a task of `connection_tasks`, which
  // must outlive the receive loop (see connection_ended).
  IdeProtocolServer(SessionManager& session_manager, std::shared_ptr<WebSocketConnection> websocket,
                    TaskGroup& connection_tasks);

  std::shared_ptr<WebSocketConnection> websocket;
  SessionManager& session_manager;
  AsyncSubscriptionQueue sub_queue;
  // How long a request waits for its reply.
  std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(20);
  // How long after a request gave up its reply is still expected (and
  // dropped); one that comes later is taken as the answer to a later request.
  std::chrono::steady_clock::duration late_reply_grace = std::chrono::seconds(20);
  // Replies no request waits for are dropped and logged once per this span.
  std::chrono::steady_clock::duration unwanted_reply_log_span = std::chrono::seconds(1);
  // Closes the connection when too many of its messages fail.
  FloodGuard flood_guard;

  // The handshake: asks for the workspace folder and the unique id and reads
  // frames until both came; returns the other frames' texts, in order.
  // Throws HandshakeOverflow when the frames held back meanwhile would pass
  // kMaxHeldFrames or kMaxHeldBytes.
  boost::asio::awaitable<std::vector<std::string>> initialize(std::optional<std::string> session_id);

  // Parses a frame and starts its handling as a background task; frames that
  // are not an envelope, and every frame once the connection was closed for
  // a flood, are dropped. Throws for a frame that is not JSON.
  void dispatch_frame(const std::string& text);

  boost::asio::awaitable<void> _send_json(std::string message_type, boost::json::value data);
  boost::asio::awaitable<boost::json::value> _receive_json(std::string message_type);
  boost::asio::awaitable<void> on_error(std::exception_ptr error);
  // The socket is gone: requests still waiting for a reply fail now rather
  // than after their time-out, and no message is dispatched any more.
  void connection_ended();
  // The session registered under this connection's id, if any.
  std::shared_ptr<Session> session() const;
  // Hands an IDE reply to the request waiting for it; one that no request
  // waits for is dropped and counted.
  void take_reply(const std::string& message_type, boost::json::value data,
                  const boost::asio::any_io_executor& executor);
  // Replies dropped because no request waited for them.
  std::size_t unwanted_replies() const { return unwanted_replies_; }

  boost::asio::awaitable<void> handle_json(std::string message_type, boost::json::object data) override;
  boost::asio::awaitable<void> showSuggestion(FileEditPtr file_edit) override;
  boost::asio::awaitable<void> setFileOpen(std::string filepath, bool open = true) override;
  boost::asio::awaitable<void> showVirtualFile(std::string name, std::string contents) override;
  boost::asio::awaitable<void> setSuggestionsLocked(std::string filepath, bool locked = true) override;
  boost::asio::awaitable<void> getSessionId() override;
  boost::asio::awaitable<bool> showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) override;
  boost::asio::awaitable<void> onAcceptRejectSuggestion(bool accepted) override;
  boost::asio::awaitable<void> onAcceptRejectDiff(bool accepted);
  boost::asio::awaitable<void> onFileSystemUpdate(FileSystemEditPtr update) override;
  boost::asio::awaitable<void> onCloseGUI(std::string session_id) override;
  boost::asio::awaitable<void> onOpenGUIRequest() override;
  boost::asio::awaitable<std::vector<std::string>> getOpenFiles() override;
  boost::asio::awaitable<std::vector<std::string>> getVisibleFiles() override;
  boost::asio::awaitable<std::vector<RangeInFile>> getHighlightedCode() override;
  boost::asio::awaitable<std::string> readFile(std::string filepath) override;
  boost::asio::awaitable<std::shared_ptr<FileEditWithFullContents>> editFile(FileEditPtr edit) override;
  boost::asio::awaitable<void> saveFile(std::string filepath) override;
  boost::asio::awaitable<std::string> getUserSecret(std::string key) override;
  boost::asio::awaitable<void> highlightCode(RangeInFile range_in_file, std::string color = "#00ff0022") override;
  boost::asio::awaitable<std::string> runCommand(std::string command) override;
  boost::asio::awaitable<CommandOutcome> runCommandWithStatus(std::string command) override;
  boost::asio::awaitable<void> onHighlightedCodeUpdate(std::vector<RangeInFileWithContents> range_in_files) override;
  boost::asio::awaitable<void> onDeleteAtIndex(std::int64_t index) override;
  boost::asio::awaitable<void> showDiff(std::string filepath, std::string replacement, std::int64_t step_index) override;
  boost::asio::awaitable<void> onFileEdits(std::vector<std::shared_ptr<FileEditWithFullContents>> edits);
  boost::asio::awaitable<void> onCommandOutput(std::string output);
  boost::asio::awaitable<void> onMainUserInput(std::string input);

 private:
  // A request's place in the line of its reply type, taken before it is sent.
  struct ReplyPlace {
    std::string message_type;
    AsyncSubscriptionQueue::Place place;
    std::size_t late_dropped_before;
  };
  ReplyPlace await_reply_of(std::string message_type, const boost::asio::any_io_executor& executor);
  // Waits at most reply_timeout; a request that gives up, timed out or
  // cancelled, leaves a credit that drops its reply.
  boost::asio::awaitable<boost::json::value> receive_reply(ReplyPlace place);
  // Sends the request and waits for the reply's data (object).
  boost::asio::awaitable<boost::json::object> request(std::string message_type, boost::json::object data);
  void start_autopilot_task(Session& session, boost::asio::awaitable<void> operation, std::string name);

  TaskGroup* connection_tasks_;
  std::size_t unwanted_replies_ = 0;
  // The replies dropped since the last log record, and their types.
  std::size_t unwanted_in_span_ = 0;
  std::string unwanted_types_in_span_;
  std::shared_ptr<boost::asio::steady_timer> unwanted_log_timer_;
};

// Makes sure the search engine runs (SearchEngine::start); empty: none.
using SearchEngineStarter = std::function<boost::asio::awaitable<void>()>;

// Serves one accepted /ide/ws connection until it ends (the connection
// sequence, the receive loop and the closing sequence); each message's
// handling is a task of `tasks`. The search engine is started beside the
// handshake, as a task of the server's group.
boost::asio::awaitable<void> serve_ide_connection(std::shared_ptr<WebSocketConnection> ws,
                                                  SessionManager& session_manager, const AppStatus& status,
                                                  TaskGroup& tasks, SearchEngineStarter start_search_engine);

}  // namespace tavrel::server
