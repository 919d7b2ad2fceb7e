#include "server/ide_protocol_server.h"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"
#include "libs/util/protocol/data_fields.h"
#include "libs/util/protocol/envelope.h"
#include "server/session_manager.h"

// The requests to the IDE and the matching of its replies; the handshake and
// the dispatch of the IDE's own messages are in ide_connection.cpp.

namespace tavrel::server {

namespace asio = boost::asio;
namespace json = boost::json;
using protocol::array_member;
using protocol::envelope_text;
using protocol::member;
using protocol::string_list;
using protocol::string_member;

namespace {

json::value record_json(const Record& record) { return record.to_json(); }

class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed() : std::runtime_error("The IDE connection closed before the IDE answered") {}
};

}  // namespace

IdeProtocolServer::IdeProtocolServer(SessionManager& session_manager, std::shared_ptr<WebSocketConnection> websocket,
                                     TaskGroup& connection_tasks)
    : websocket(std::move(websocket)),
      session_manager(session_manager),
      flood_guard(session_manager.peer_limits, "IDE connection"),
      connection_tasks_(&connection_tasks) {}

void IdeProtocolServer::connection_ended() {
  connection_tasks_ = nullptr;
  sub_queue.fail_waiters(std::make_exception_ptr(ConnectionClosed()));
}

// ------------------------------------------------------------ sending, receiving

asio::awaitable<void> IdeProtocolServer::_send_json(std::string message_type, json::value data) {
  if (websocket->server_closed() || websocket->client_disconnected()) {
    logger().debug("Tried to send message, but websocket is disconnected: " + message_type);
    co_return;
  }
  logger().debug("Sending IDE message: " + message_type);
  try {
    co_await websocket->send(envelope_text(message_type, data));
  } catch (const boost::system::system_error&) {
    // Closed while the message waited its turn: dropped like any send on a
    // closed socket; a request then times out.
    logger().debug("Tried to send message, but websocket is disconnected: " + message_type);
  }
}

asio::awaitable<json::value> IdeProtocolServer::_receive_json(std::string message_type) {
  auto self = shared_from_this();
  std::optional<json::value> reply = co_await within(reply_timeout, sub_queue.get(message_type));
  if (reply) co_return std::move(*reply);
  // Its reply may still come; it must not answer a later request.
  sub_queue.drop_late(message_type);
  throw std::runtime_error(fmt::format("IDE Protocol _receive_json timed out after {:g} seconds: {}",
                                       std::chrono::duration<double>(reply_timeout).count(), message_type));
}

asio::awaitable<json::object> IdeProtocolServer::request(std::string message_type, json::object data) {
  co_await _send_json(message_type, std::move(data));
  json::value reply = co_await _receive_json(message_type);
  json::object* object = reply.if_object();
  if (!object) throw std::invalid_argument("The IDE's reply to " + message_type + " is not an object");
  co_return std::move(*object);
}

// ------------------------------------------------------------ requests to the IDE

asio::awaitable<void> IdeProtocolServer::showSuggestion(FileEditPtr file_edit) {
  json::object data{{"edit", record_json(*file_edit)}};
  co_await _send_json(std::string("showSuggestion"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::setFileOpen(std::string filepath, bool open) {
  json::object data{{"filepath", filepath}, {"open", open}};
  co_await _send_json(std::string("setFileOpen"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::showVirtualFile(std::string name, std::string contents) {
  json::object data{{"name", name}, {"contents", contents}};
  co_await _send_json(std::string("showVirtualFile"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::setSuggestionsLocked(std::string filepath, bool locked) {
  json::object data{{"filepath", filepath}, {"locked", locked}};
  co_await _send_json(std::string("setSuggestionsLocked"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::highlightCode(RangeInFile range_in_file, std::string color) {
  json::object data{{"rangeInFile", record_json(range_in_file)}, {"color", color}};
  co_await _send_json(std::string("highlightCode"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::showDiff(std::string filepath, std::string replacement,
                                                  std::int64_t step_index) {
  json::object data{{"filepath", filepath}, {"replacement", replacement}, {"step_index", step_index}};
  co_await _send_json(std::string("showDiff"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::saveFile(std::string filepath) {
  json::object data{{"filepath", filepath}};
  co_await _send_json(std::string("saveFile"), std::move(data));
}

asio::awaitable<std::vector<std::string>> IdeProtocolServer::getOpenFiles() {
  json::object reply = co_await request(std::string("openFiles"), {});
  co_return string_list(reply, "openFiles");
}

asio::awaitable<std::vector<std::string>> IdeProtocolServer::getVisibleFiles() {
  json::object reply = co_await request(std::string("visibleFiles"), {});
  co_return string_list(reply, "visibleFiles");
}

asio::awaitable<std::vector<RangeInFile>> IdeProtocolServer::getHighlightedCode() {
  json::object reply = co_await request(std::string("highlightedCode"), {});
  std::vector<RangeInFile> out;
  for (const json::value& v : array_member(reply, "highlightedCode")) out.push_back(*RangeInFile::from_json(v));
  co_return out;
}

asio::awaitable<std::string> IdeProtocolServer::readFile(std::string filepath) {
  json::object data{{"filepath", filepath}};
  json::object reply = co_await request(std::string("readFile"), std::move(data));
  co_return string_member(reply, "contents");
}

asio::awaitable<std::shared_ptr<FileEditWithFullContents>> IdeProtocolServer::editFile(FileEditPtr edit) {
  json::object data{{"edit", record_json(*edit)}};
  json::object reply = co_await request(std::string("editFile"), std::move(data));
  co_return FileEditWithFullContents::from_json(member(reply, "fileEdit"));
}

asio::awaitable<std::string> IdeProtocolServer::getUserSecret(std::string key) {
  try {
    json::object data{{"key", key}};
    json::object reply = co_await request(std::string("getUserSecret"), std::move(data));
    co_return string_member(reply, "value");
  } catch (const std::exception& e) {
    logger().debug(std::string("Error getting user secret: ") + e.what());
  }
  co_return std::string();
}

asio::awaitable<std::string> IdeProtocolServer::runCommand(std::string command) {
  json::object data{{"command", command}};
  json::object reply = co_await request(std::string("runCommand"), std::move(data));
  if (!reply.contains("output")) co_return std::string();
  co_return string_member(reply, "output");
}

asio::awaitable<bool> IdeProtocolServer::showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) {
  static boost::uuids::random_generator generate;
  std::vector<std::string> ids;
  for (const FileEditPtr& suggestion : suggestions) {
    ids.push_back(boost::uuids::to_string(generate()));
    json::object data{{"suggestion", record_json(*suggestion)}, {"suggestionId", ids.back()}};
    co_await _send_json(std::string("showSuggestion"), std::move(data));
  }
  // The IDE answers each with a showSuggestion reply ({"accepted": bool});
  // one that does not come in time, or says nothing of it, is a rejection.
  bool any_accepted = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    try {
      json::value reply = co_await _receive_json(std::string("showSuggestion"));
      if (const json::object* o = reply.if_object(); o && o->contains("accepted") && o->at("accepted").is_bool())
        any_accepted = any_accepted || o->at("accepted").as_bool();
    } catch (const std::runtime_error&) {
    }
  }
  co_return any_accepted;
}

}  // namespace tavrel::server
