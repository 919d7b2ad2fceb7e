#include "server/ide_protocol_server.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"
#include "libs/util/protocol/data_fields.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/text/error_format.h"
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

// Derived from std::runtime_error like the time-out error of receive_reply, so callers that catch
// that one catch this one too.
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed() : std::runtime_error("The IDE connection closed before the IDE answered") {}
};

}  // namespace

// In the initializers the names websocket and session_manager mean the parameters, not the
// members. The task group is kept as a pointer so that connection_ended can clear it; the group
// must live until then.
IdeProtocolServer::IdeProtocolServer(SessionManager& session_manager, std::shared_ptr<WebSocketConnection> websocket,
                                     TaskGroup& connection_tasks)
    : websocket(std::move(websocket)),
      session_manager(session_manager),
      flood_guard(session_manager.peer_limits, "IDE connection"),
      connection_tasks_(&connection_tasks) {}

// Tasks may hold this object after the connection is over, so the pointer to the group is cleared
// rather than left to dangle.
void IdeProtocolServer::connection_ended() {
  connection_tasks_ = nullptr;
  sub_queue.fail_waiters(std::make_exception_ptr(ConnectionClosed()));
}

// ------------------------------------------------------------ sending, receiving

asio::awaitable<void> IdeProtocolServer::_send_json(std::string message_type, json::value data) {
  // A message for a closed socket is dropped without an exception, so callers cannot tell from the
  // return that it was sent.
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

// A plain function and not a coroutine, so the place in line is taken at the call itself and not
// when something is first awaited. The count of dropped late replies is read along with it, for
// receive_reply to compare.
IdeProtocolServer::ReplyPlace IdeProtocolServer::await_reply_of(std::string message_type,
                                                                const asio::any_io_executor& executor) {
  const std::size_t dropped = sub_queue.dropped_late(message_type);
  AsyncSubscriptionQueue::Place place = sub_queue.join(message_type, executor);
  return ReplyPlace{std::move(message_type), std::move(place), dropped};
}

// Ends in one of three ways: the reply, a std::runtime_error after reply_timeout, or the exception
// that ended the wait. Giving up by time-out or cancellation also registers the late reply with
// the queue.
asio::awaitable<json::value> IdeProtocolServer::receive_reply(ReplyPlace place) {
  auto self = shared_from_this();
  const std::string message_type = place.message_type;
  // Its reply may still come, and it must not answer a later request. When
  // a late reply was dropped while this one waited, that may have been its
  // own (the IDE lost an earlier one): the credit then lasts only until the
  // next request, so that one lost reply costs one more request, not all.
  auto expect_late_reply = [&] {
    // If the count was 2 on joining and is 3 now, a reply of this type was dropped meanwhile and
    // the flag is true; if it is still 2, the flag is false.
    const bool maybe_answered = sub_queue.dropped_late(message_type) != place.late_dropped_before;
    sub_queue.drop_late(message_type, late_reply_grace, maybe_answered);
  };
  std::optional<json::value> reply;
  // ConnectionClosed is not a system_error and passes this handler by: with the connection over,
  // no late reply needs to be expected.
  try {
    // An empty optional means that the time ran out.
    reply = co_await within(reply_timeout, sub_queue.take(std::move(place.place)));
  } catch (const boost::system::system_error& e) {
    // Cancelled (its step deleted, its session replaced): like a time-out.
    if (e.code() == asio::error::operation_aborted) expect_late_reply();
    throw;
  }
  if (reply) co_return std::move(*reply);
  expect_late_reply();
  // The duration is converted to seconds as a floating-point number, so 2500 ms would read as 2.5
  // seconds.
  throw std::runtime_error(fmt::format("IDE Protocol _receive_json timed out after {:g} seconds: {}",
                                       std::chrono::duration<double>(reply_timeout).count(), message_type));
}

// Only waits and sends nothing. It joins the line when it first runs, so a reply that came earlier
// with nobody waiting has already been dropped.
asio::awaitable<json::value> IdeProtocolServer::_receive_json(std::string message_type) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await receive_reply(await_reply_of(std::move(message_type), executor));
}

// Throws std::runtime_error when no reply comes in time or the connection ends, and
// std::invalid_argument when the reply is not an object.
asio::awaitable<json::object> IdeProtocolServer::request(std::string message_type, json::object data) {
  // In line before the request leaves: its reply then never finds nobody
  // waiting, which would drop it.
  const auto executor = co_await asio::this_coro::executor;
  ReplyPlace place = await_reply_of(message_type, executor);
  co_await _send_json(message_type, std::move(data));
  json::value reply = co_await receive_reply(std::move(place));
  json::object* object = reply.if_object();
  if (!object) throw std::invalid_argument("The IDE's reply to " + message_type + " is not an object");
  co_return std::move(*object);
}

// Offers the reply to the queue and is done unless nobody wanted it. Unwanted replies are
// discarded and only counted for the log.
void IdeProtocolServer::take_reply(const std::string& message_type, json::value data,
                                   const asio::any_io_executor& executor) {
  if (sub_queue.offer(message_type, std::move(data)) != AsyncSubscriptionQueue::Offer::unwanted) return;
  // Kept, such replies would pile up without limit, and each would answer a
  // later request with another request's data.
  ++unwanted_replies_;
  // The span's count and types make up one record: readFile, readFile and openFiles within a span
  // are logged as 3 replies (readFile, openFiles).
  ++unwanted_in_span_;
  // A substring search is enough because no reply type's name is contained in another's; a new
  // type that breaks this could be left out of the record.
  if (unwanted_types_in_span_.find(message_type) == std::string::npos) {
    if (!unwanted_types_in_span_.empty()) unwanted_types_in_span_ += ", ";
    unwanted_types_in_span_ += message_type;
  }
  if (unwanted_log_timer_) return;  // the burst's record is due
  // Started by the first unwanted reply and not extended by later ones, so a steady stream of them
  // still gets logged once per span.
  unwanted_log_timer_ = std::make_shared<asio::steady_timer>(executor, unwanted_reply_log_span);
  // The weak pointer keeps a pending record from prolonging the connection object's life. The
  // handler holds the timer itself, since destroying the timer would cancel the wait.
  std::weak_ptr<IdeProtocolServer> weak = shared_from_this();
  unwanted_log_timer_->async_wait([weak, timer = unwanted_log_timer_](boost::system::error_code) {
    auto self = weak.lock();
    if (!self) return;
    logger().debug(fmt::format("Dropped {} IDE {} that no request waited for ({})", self->unwanted_in_span_,
                               self->unwanted_in_span_ == 1 ? "reply" : "replies", self->unwanted_types_in_span_));
    self->unwanted_in_span_ = 0;
    self->unwanted_types_in_span_.clear();
    // Lets the next unwanted reply start a new span.
    self->unwanted_log_timer_.reset();
  });
}

// ------------------------------------------------------------ requests to the IDE

asio::awaitable<void> IdeProtocolServer::showSuggestion(FileEditPtr file_edit) {
  // Takes no place in the queue and waits for no verdict. The payload also differs from that of
  // showSuggestionsAndWait, which sends suggestion and suggestionId instead of edit.
  json::object data{{"edit", record_json(*file_edit)}};
  co_await _send_json(std::string("showSuggestion"), std::move(data));
}

asio::awaitable<void> IdeProtocolServer::setFileOpen(std::string filepath, bool open) {
  // Also reached from the IDE's own setFileOpen message, which is thereby sent back to it.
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
  // The key step_index has an underscore, unlike rangeInFile or suggestionId; it is part of the
  // message format, so it cannot be renamed on this side alone.
  json::object data{{"filepath", filepath}, {"replacement", replacement}, {"step_index", step_index}};
  co_await _send_json(std::string("showDiff"), std::move(data));
}

// Returns once the message is sent, not once the file is saved.
asio::awaitable<void> IdeProtocolServer::saveFile(std::string filepath) {
  json::object data{{"filepath", filepath}};
  co_await _send_json(std::string("saveFile"), std::move(data));
}

asio::awaitable<std::vector<std::string>> IdeProtocolServer::getOpenFiles() {
  // The reply carries its list under the same name as its type.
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
  // The terminal client answers with the two members side by side
  // ({"fileEdit": edit, "fileContents": text}) rather than nested under
  // "fileEdit"; both name the same edit and text.
  if (const json::value* contents = reply.if_contains("fileContents")) {
    const json::value* edit = reply.if_contains("fileEdit");
    if (edit && edit->is_object() && !edit->get_object().contains("fileContents"))
      co_return FileEditWithFullContents::from_json(json::object{{"fileEdit", *edit}, {"fileContents", *contents}});
  }
  co_return FileEditWithFullContents::from_json(member(reply, "fileEdit"));
}

// A time-out or a reply that is not an object gives an empty string, not an exception, so callers
// cannot tell such a failure from an empty value.
asio::awaitable<std::string> IdeProtocolServer::getUserSecret(std::string key) {
  try {
    json::object data{{"key", key}};
    json::object reply = co_await request(std::string("getUserSecret"), std::move(data));
    co_return string_member(reply, "value");
  } catch (const std::exception& e) {
    // A cancelled caller is not a missing secret.
    if (is_cancellation(std::current_exception())) throw;
    logger().debug(std::string("Error getting user secret: ") + e.what());
  }
  co_return std::string();
}

asio::awaitable<std::string> IdeProtocolServer::runCommand(std::string command) {
  json::object data{{"command", command}};
  json::object reply = co_await request(std::string("runCommand"), std::move(data));
  // A reply without output counts as empty output, not as an error.
  if (!reply.contains("output")) co_return std::string();
  co_return string_member(reply, "output");
}

asio::awaitable<IdeProtocolServer::CommandOutcome> IdeProtocolServer::runCommandWithStatus(std::string command) {
  json::object data{{"command", command}};
  json::object reply = co_await request(std::string("runCommand"), std::move(data));
  CommandOutcome outcome;
  if (reply.contains("output")) outcome.output = string_member(reply, "output");
  if (const json::value* status = reply.if_contains("exitStatus"); status && status->is_int64())
    outcome.exit_status = status->get_int64();
  co_return outcome;
}

// Sends all suggestions first and then collects the answers, returning true if at least one was
// accepted: true, no answer, false gives true. An empty list gives false.
asio::awaitable<bool> IdeProtocolServer::showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) {
  // Shared by all calls without a lock, which relies on the server running in one thread.
  static boost::uuids::random_generator generate;
  const auto executor = co_await asio::this_coro::executor;
  std::vector<ReplyPlace> places;
  for (const FileEditPtr& suggestion : suggestions) {
    places.push_back(await_reply_of(std::string("showSuggestion"), executor));
    // The id goes to the IDE but is not used to match the reply, which does not matter here
    // because only the presence of an acceptance counts.
    const std::string id = boost::uuids::to_string(generate());
    json::object data{{"suggestion", record_json(*suggestion)}, {"suggestionId", id}};
    co_await _send_json(std::string("showSuggestion"), std::move(data));
  }
  // The IDE answers each with a showSuggestion reply ({"accepted": bool});
  // one that does not come in time, or says nothing of it, is a rejection.
  bool any_accepted = false;
  // Goes on after an acceptance, so that the remaining replies still find their places. Each wait
  // starts its own reply_timeout, so three unanswered suggestions can take three time-outs.
  for (ReplyPlace& place : places) {
    try {
      json::value reply = co_await receive_reply(std::move(place));
      if (const json::object* o = reply.if_object(); o && o->contains("accepted") && o->at("accepted").is_bool())
        any_accepted = any_accepted || o->at("accepted").as_bool();
    } catch (const std::runtime_error&) {
      // A cancelled wait arrives as a system_error, which is also a std::runtime_error; without
      // this test it would pass for a rejection.
      if (is_cancellation(std::current_exception())) throw;
    }
  }
  co_return any_accepted;
}

}  // namespace tavrel::server
