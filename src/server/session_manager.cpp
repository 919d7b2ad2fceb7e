#include "server/session_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/tavrel_sdk.h"
#include "libs/constants/constants.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/text/error_format.h"
#include "libs/util/text/errors.h"
#include "libs/util/text/json_writer.h"
#include "server/ide_protocol_server.h"
#include "server/temp_file.h"

namespace tavrel::server {

namespace asio = boost::asio;

namespace {

// One generator serves all calls, so it is set up once; Boost's generator is not made for
// concurrent use, so calls must not overlap between threads.
std::string new_session_id() {
  static boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no error: inserting nothing sets the fail bit of `text`, not the bad bit of
  // `in`, and the result is an empty string.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + path);
  return text.str();
}

// The close of a panel whose session went; the socket is held until then.
asio::awaitable<void> close_panel(std::shared_ptr<WebSocketConnection> ws, std::string reason) {
  co_await ws->close(kCloseNormal, std::move(reason));
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  const std::string path_template = temporary_template_beside(path);
  TempFile temp(path_template, "Cannot create a temporary file beside " + path);
  // The text is a whole conversation: only its owner reads it, from before
  // the first byte is written, and the rename keeps the mode.
  if (::fchmod(temp.fd(), 0600) != 0) throw_errno("Cannot write " + temp.path());
  temp.write(text);
  if (::fsync(temp.fd()) != 0) throw_errno("Cannot write " + temp.path());
  temp.close();
  if (::rename(temp.path().c_str(), path.c_str()) != 0) throw_errno("Cannot replace " + path);
  temp.keep();
  // The rename itself is made durable with the folder.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void SessionManager::remove_stale_temporaries(std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  // What write_file_atomically names its temporary files (mkstemp's letters),
  // with the writer's process id, and as earlier versions named them, without.
  static const std::regex named_writer(R"(\..+\.json\.([0-9]{1,10})\.[A-Za-z0-9]{6})");
  static const std::regex unnamed_writer(R"(\..+\.json\.[A-Za-z0-9]{6})");
  std::size_t removed = 0;
  std::error_code error;
  try {
    // Not created here: a server that saves nothing leaves no folder.
    const fs::path folder = fs::path(getGlobalFolderPath()) / TAVREL_SESSIONS_FOLDER;
    if (!fs::is_directory(folder)) return;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code entry_error;
      const std::string name = it->path().filename().string();
      std::smatch match;
      const bool names_writer = std::regex_match(name, match, named_writer);
      if (!names_writer && !std::regex_match(name, unnamed_writer)) continue;
      if (it->symlink_status(entry_error).type() != fs::file_type::regular) continue;
      const auto modified = fs::last_write_time(it->path(), entry_error);
      if (entry_error) continue;
      if (names_writer) {
        if (!temporary_writer_gone(std::stoull(match[1].str()), it->path().string())) continue;
      } else if (now - modified < min_age) {
        continue;
      }
      if (fs::remove(it->path(), entry_error)) {
        ++removed;
      } else if (entry_error) {
        logger().warning("Cannot remove " + it->path().string() + ": " + entry_error.message());
      }
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Cannot look for temporary files in the sessions folder: ") + e.what());
  }
  if (error) logger().warning("Cannot look for temporary files in the sessions folder: " + error.message());
  if (removed > 0) {
    logger().info("Removed " + std::to_string(removed) + " temporary session files left by interrupted saves");
  }
}

SessionPtr SessionManager::find_session(std::string_view session_id) const {
  for (const auto& [id, session] : sessions_) {
    if (id == session_id) return session;
  }
  return nullptr;
}

std::vector<std::string> SessionManager::session_ids() const {
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& entry : sessions_) ids.push_back(entry.first);
  return ids;
}

// Keeps one connection per id: a later one takes the place of the earlier, so registered_ide
// returns the latest.
void SessionManager::register_ide(const std::string& session_id, std::shared_ptr<IdeProtocolServer> ide) {
  for (auto& [id, registered] : registered_ides_) {
    if (id == session_id) {
      registered = std::move(ide);
      return;
    }
  }
  registered_ides_.emplace_back(session_id, std::move(ide));
}

// The pointer is compared as well as the id, so that a connection that ends late does not remove
// the one registered under its id since.
void SessionManager::unregister_ide(const std::string& session_id, const IdeProtocolServer* ide) {
  std::erase_if(registered_ides_, [&](const auto& entry) {
    return entry.first == session_id && entry.second.get() == ide;
  });
}

std::shared_ptr<IdeProtocolServer> SessionManager::registered_ide(std::string_view session_id) const {
  for (const auto& [id, ide] : registered_ides_) {
    if (id == session_id) return ide;
  }
  return nullptr;
}

asio::awaitable<SessionPtr> SessionManager::new_session(std::shared_ptr<IdeProtocolServer> ide,
                                                        std::optional<std::string> session_id) {
  logger().debug("New session: " + session_id.value_or("None"));

  std::shared_ptr<FullState> full_state;
  if (session_id && !session_id->empty()) {
    if (find_session(*session_id)) {
      // The live session of this id is replaced below: what it did since
      // its last save would be lost with it (its panel's closing no longer
      // saves it), and the new one is restored from the file.
      try {
        co_await persist_session(*session_id);
      } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        logger().warning("Cannot save session " + *session_id + " before replacing it: " + e.what());
      }
    }
    const std::string path = getSessionFilePath(*session_id);
    if (std::filesystem::exists(path)) {
      try {
        full_state = FullState::from_json_text(read_file(path));
      } catch (const std::exception& e) {
        throw SessionFileUnreadable(path, e.what());
      }
      // What ran when the session was saved ended with that server; a node
      // left active would show as running for good.
      if (full_state->history) {
        for (const HistoryNodePtr& node : full_state->history->timeline) node->active = false;
      }
    }
  }

  const std::string id = session_id && !session_id->empty() ? *session_id : new_session_id();
  auto session = std::make_shared<Session>();
  session->session_id = id;
  session->tasks = std::make_unique<TaskGroup>(server_tasks_, "session " + id);
  AutopilotPtr autopilot = autopilot_factory_
                               ? autopilot_factory_(ide, *session->tasks, services_, full_state)
                               : Autopilot::create(ide, *session->tasks, services_, full_state);
  autopilot->max_queued_inputs = peer_limits.max_queued_inputs;
  session->autopilot = autopilot;
  session->ide = ide;
  ide->session_id = id;

  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.first == id; });
  if (it != sessions_.end()) {
    // The replaced session's work would push into the new one's panel, and
    // its panel would show a session that no longer changes: it was saved
    // above, and its panel is told why it closes.
    SessionPtr replaced = std::exchange(it->second, session);
    drop(*replaced, kPanelReasonReplaced);
  } else {
    sessions_.emplace_back(id, session);
  }
  register_ide(id, ide);

  // Pushes of a replaced or removed session must not reach the live one.
  std::weak_ptr<Session> weak = session;
  autopilot->on_update([id, weak](std::shared_ptr<FullState>, StateTextPtr text) {
    return push_state(id, weak, std::move(text));
  });

  std::exception_ptr error;
  try {
    co_await autopilot->start();
  } catch (...) {
    error = std::current_exception();
  }
  // Whether the start was called off is this task's own state, not the kind
  // of what it ended with: a provider or a model may have taken the call-off
  // for a failure of its own and gone on, and an operation of theirs that
  // was aborted for a reason of their own is a failure like any other.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    // The IDE went away or the server is stopping: the start did not fail,
    // and a session nobody will use must not stay, run or be saved.
    forget_unstarted(session);
    if (!error) error = std::make_exception_ptr(
        boost::system::system_error(asio::error::operation_aborted, "The session's start was called off"));
    std::rethrow_exception(error);
  }
  if (error) {
    const std::string text = user_error_text(error);
    StepPtr step = services_.message_step("Error loading context manager", text, "```\n" + text + "\n```");
    autopilot->history->add_node(HistoryNode::make(step, 0, nullptr, false));
    logger().warning("Error loading context manager: " + exception_title(error));
  }

  create_async_task(*session->tasks, autopilot->run_policy(),
                    [autopilot](std::exception_ptr error) { return autopilot->show_error(error); }, "run_policy");
  co_return session;
}

void SessionManager::forget_unstarted(const SessionPtr& session) {
  drop(*session, kPanelReasonEnded);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second == session; });
  unregister_ide(session->session_id, session->ide.get());
}

void SessionManager::drop(Session& session, std::string_view reason) {
  session.tasks->cancel();
  session.dropped = true;
  // Closed beside whoever drops the session: a panel's close waits for its
  // answer, which a panel that stopped reading never gives in time.
  for (const std::weak_ptr<WebSocketConnection>& weak : session.panels) {
    std::shared_ptr<WebSocketConnection> ws = weak.lock();
    if (!ws || ws->server_closed() || ws->client_disconnected()) continue;
    create_async_task(server_tasks_, close_panel(std::move(ws), std::string(reason)), {}, "close panel");
  }
  session.panels.clear();
}

// Returns the live session, or restores one if both a saved file and a registered IDE connection
// exist for the id. In every other case it throws SessionNotFound, so callers never get a null
// pointer from the lookup.
asio::awaitable<SessionPtr> SessionManager::get_session(std::string session_id) {
  if (SessionPtr live = find_session(session_id)) co_return live;
  // Only a plain file name can name a saved session.
  if (session_id.find('/') == std::string::npos && session_id.find('\\') == std::string::npos &&
      !session_id.empty() && session_id != "." && session_id != "..") {
    const auto file = std::filesystem::path(getSessionsFolderPath()) / (session_id + ".json");
    auto ide = registered_ide(session_id);
    if (std::filesystem::exists(file) && ide && ide->session_id) {
      co_return co_await new_session(ide, session_id);
    }
  }
  throw SessionNotFound("Session ID not recognized: " + session_id);
}

asio::awaitable<void> SessionManager::remove_session(std::string session_id) {
  logger().debug("Removing session: " + session_id);
  if (!find_session(session_id)) co_return;
  if (auto ide = registered_ide(session_id); ide && !ide->websocket->client_disconnected()) {
    co_await ide->websocket->close();
  }
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.first == session_id; });
  if (it == sessions_.end()) co_return;  // removed while its IDE connection closed
  // Its state was saved by whoever removes it; what still runs would only
  // fail at its next push.
  SessionPtr removed = it->second;
  sessions_.erase(it);
  drop(*removed, kPanelReasonEnded);
}

// Throws if the id is not live or the file cannot be written. The local pointer keeps the session
// alive while its state is gathered, even if it is removed from `sessions_` meanwhile.
asio::awaitable<void> SessionManager::persist_session(std::string session_id) {
  SessionPtr session = find_session(session_id);
  if (!session) throw SessionNotFound("Session " + session_id + " not found");
  const std::string path = getSessionFilePath(session_id);
  // The folder was made, or left by an earlier version, with the usual
  // mode; its file names are the sessions' ids, which are not for others.
  std::error_code chmod_error;
  // Failing to change the mode only warns; the save still goes ahead.
  std::filesystem::permissions(std::filesystem::path(path).parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, chmod_error);
  if (chmod_error) logger().warning("Cannot make the sessions folder private: " + chmod_error.message());
  std::shared_ptr<FullState> state = co_await session->autopilot->get_full_state();
  // This runs without suspending, disk flush included, so the calling thread does nothing else
  // until the file is in place.
  write_file_atomically(path, state->to_json_text());
}

void SessionManager::register_websocket(const std::string& session_id, std::shared_ptr<WebSocketConnection> ws) {
  if (SessionPtr session = find_session(session_id)) {
    std::erase_if(session->panels, [](const auto& weak) { return weak.expired(); });
    session->panels.push_back(ws);
    // A panel that asks for them gets patches; any other gets whole states.
    const bool patches = ws->query_param("updates") == std::optional<std::string>("patch");
    if (patches) session->autopilot->track_state_changes();
    session->panel = std::make_shared<PanelSink>(std::move(ws), server_tasks_.executor(), session_id,
                                                 panel_stall_timeout_, patches);
  }
  logger().debug("Registered websocket for session " + session_id);
}

// Goes by the session itself rather than its id: after a replacement the id names the new session,
// and the old one's push must throw instead of reaching it. Without a panel the state is dropped.
asio::awaitable<void> SessionManager::push_state(std::string session_id, std::weak_ptr<Session> session,
                                                 StateTextPtr text) {
  SessionPtr live = session.lock();
  if (!live || live->dropped) throw SessionNotFound("Session " + session_id + " not found");
  if (live->panel) live->panel->push_state(text);
  co_return;
}

asio::awaitable<void> SessionManager::send_ws_data(std::string session_id, std::string message_type,
                                                   boost::json::value data) {
  // The views passed on point into this coroutine's own `message_type` and a temporary that lasts
  // until the awaited call has finished.
  co_await send_ws_text(std::move(session_id), message_type, to_json_text(data));
}

asio::awaitable<void> SessionManager::send_ws_text(std::string session_id, std::string_view message_type,
                                                   std::string_view data_json) {
  SessionPtr session = find_session(session_id);
  if (!session) throw SessionNotFound("Session " + session_id + " not found");
  session->send_to_panel(message_type, data_json);
  co_return;
}

// Without a panel the message is dropped, not kept for one that connects later.
void Session::send_to_panel(std::string_view message_type, std::string_view data_json) {
  if (panel) panel->push(message_type, data_json);
}

}  // namespace tavrel::server
