// The JSON-RPC side of an MCP connection: ids, waits, and the server's own
// requests, each answered from a task of the session's group so that a slow
// handler (a question to the user) never holds up the reader.

#include "libs/mcp/client_session.h"

#include <boost/asio/error.hpp>
#include <boost/json/serialize.hpp>

#include "libs/util/async/async_task.h"
#include "libs/util/async/timeout.h"
#include "libs/util/logging.h"

namespace tavrel::mcp {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Bounds list_all(), so a server that keeps handing out new cursors cannot hold a listing forever.
constexpr std::size_t kMaxPages = 1000;
constexpr std::size_t kMaxLoggedData = 4000;

// Whole seconds are written as such and the rest stays in milliseconds: 1000 gives "1 second",
// 30000 gives "30 seconds", 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) {
    long long s = ms.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(ms.count()) + " ms";
}

// Folds the server's levels into the four used here. The final return also takes an empty level,
// so a message with an odd level is logged as an error rather than lost.
LogLevel level_of(const std::string& level) {
  if (level == "debug") return LogLevel::Debug;
  if (level == "info" || level == "notice") return LogLevel::Info;
  if (level == "warning") return LogLevel::Warning;
  return LogLevel::Error;  // error, critical, alert, emergency, or a level we do not know
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text; the
  // UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes are gone by now, so "/home/work/" gives "work" and not an empty name.
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

json::object rpc_error_object(long long code, const std::string& message) {
  return json::object{{"code", code}, {"message", message}};
}

}  // namespace

// The meeting point of request(), which waits on it, and the reader, which fills it. It is shared
// because request() still reads it after taking it out of pending_.
struct ClientSession::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor) {}
  // Set by on_response() when an answer came and by finish() when the session ended. If neither
  // result nor error is filled after that, the session ended first.
  Event done;
  std::optional<json::value> result;
  std::optional<std::pair<long long, std::string>> error;
  ProgressCallback on_progress;
};

// The session must be owned by a shared_ptr, because initialize(), close() and on_server_request()
// call shared_from_this().
std::shared_ptr<ClientSession> ClientSession::create(TaskGroup& parent, std::shared_ptr<Transport> transport,
                                                     SessionOptions options) {
  return std::make_shared<ClientSession>(parent, std::move(transport), std::move(options));
}

// The group's name is read from options_, as the parameter has been moved from. Members are
// initialised in the order the class declares them, so options_ must be declared before group_.
ClientSession::ClientSession(TaskGroup& parent, std::shared_ptr<Transport> transport, SessionOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      group_(parent, "mcp " + options_.server_name),
      ended_event_(parent.executor()) {}

ClientSession::~ClientSession() = default;

// The common start of error messages, such as: MCP server "files" (tools/list).
std::string ClientSession::what(const std::string& method) const {
  return "MCP server \"" + options_.server_name + "\" (" + method + ")";
}

// Opens the transport, starts the reader and performs the handshake. The negotiated version,
// capabilities and instructions are stored only after the version has been accepted; an unusable
// answer closes the session before the error is thrown.
asio::awaitable<void> ClientSession::initialize() {
  // A second call finds the transport open and the reader running, and only repeats the handshake.
  // The reader has to start before the request below, since nothing else delivers its answer.
  if (!opened_) {
    opened_ = true;
    co_await transport_->open(group_);
    create_async_task(
        group_, [](std::shared_ptr<ClientSession> self) -> asio::awaitable<void> { co_await self->read_loop(); }(
                    shared_from_this()),
        {}, "mcp " + options_.server_name + " reader");
  }
  json::object capabilities;
  // Sampling and elicitation are announced only when a handler exists; handle_server_request()
  // refuses them otherwise, so the two places must agree.
  if (options_.roots) capabilities["roots"] = json::object{{"listChanged", false}};
  if (options_.sampling) capabilities["sampling"] = json::object{};
  if (options_.elicitation) capabilities["elicitation"] = json::object{};
  // The first entry is the version offered, but the server may answer with another one as long as
  // is_supported_protocol_version() accepts it.
  json::object params{{"protocolVersion", kProtocolVersions[0]},
                      {"capabilities", std::move(capabilities)},
                      {"clientInfo", {{"name", options_.client_name}, {"version", options_.client_version}}}};
  std::string method = "initialize";
  RequestOptions options;
  options.timeout = options_.initialize_timeout;
  json::value result = co_await request(std::move(method), std::move(params), std::move(options));
  if (!result.is_object()) {
    co_await close();
    throw McpError("MCP server \"" + options_.server_name + "\" answered initialize with something that is not an object");
  }
  const json::object& r = result.get_object();
  std::string version = text_field(r, "protocolVersion");
  if (!is_supported_protocol_version(version)) {
    co_await close();
    std::string ours;
    for (const char* v : kProtocolVersions) ours += (ours.empty() ? "" : ", ") + std::string(v);
    throw McpError("MCP server \"" + options_.server_name + "\" speaks protocol version \"" + version +
                   "\", which Tavrel does not (it speaks " + ours + ")");
  }
  protocol_version_ = version;
  if (const json::value* c = r.if_contains("capabilities"); c && c->is_object()) server_capabilities_ = c->get_object();
  if (const json::value* i = r.if_contains("serverInfo"); i && i->is_object()) server_info_ = i->get_object();
  instructions_ = text_field(r, "instructions");
  // The transport learns the version before the next message is sent, so that
  // "notifications/initialized" already goes out under it.
  transport_->set_protocol_version(version);
  notify("notifications/initialized");
}

// Sends a request and waits for its answer, the time limit, cancellation or the end of the
// session. The answer arrives through read_loop(), dispatch() and on_response(), which find the
// waiting entry by id. Returns the "result" value; an error answer, a time-out and an ended
// session each throw their own kind of error.
asio::awaitable<json::value> ClientSession::request(std::string method, json::object params, RequestOptions options) {
  if (ended_) throw McpError(what(method) + ": " + end_reason_);
  const std::int64_t id = next_id_++;
  auto pending = std::make_shared<Pending>(group_.executor());
  if (options.on_progress) {
    pending->on_progress = std::move(options.on_progress);
    // The request's id doubles as its progress token, which lets on_notification() find the
    // callback through pending_. Other members of an existing "_meta" object are kept.
    json::value& meta = params["_meta"];
    if (!meta.is_object()) meta = json::object{};
    meta.get_object()["progressToken"] = id;
  }
  // Registered before sending, so the answer cannot arrive while its id is still unknown.
  pending_[id] = pending;
  json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.empty()) message["params"] = std::move(params);
  transport_->send(std::move(message));

  // A fixed limit for the whole wait: progress notifications do not extend it.
  const auto limit = options.timeout.value_or(options_.request_timeout);
  bool answered = false;
  try {
    answered = co_await within(limit, pending->done.wait());
  } catch (const boost::system::system_error& e) {
    // Each way out of the wait removes the entry, so pending_ does not grow and a late answer is
    // merely logged.
    pending_.erase(id);
    // The caller stopped waiting: the server may stop working on it (initialize is never cancelled).
    if (e.code() == asio::error::operation_aborted && !ended_ && method != "initialize")
      notify("notifications/cancelled", {{"requestId", id}, {"reason", "The request was cancelled."}});
    throw;
  }
  pending_.erase(id);
  if (!answered) {
    if (!ended_ && method != "initialize")
      notify("notifications/cancelled", {{"requestId", id}, {"reason", "The request timed out."}});
    throw McpTimeoutError(what(method) + " did not answer within " + seconds_text(limit));
  }
  // The error is looked at first. The exception carries the readable text as well as the server's
  // own code and message.
  if (pending->error)
    throw McpRpcError(what(method) + " failed: " + pending->error->second, pending->error->first, pending->error->second);
  // Woken with nothing filled in means that finish() ran, which has set end_reason_ by then.
  if (!pending->result) throw McpError(what(method) + ": " + end_reason_);
  co_return std::move(*pending->result);
}

// Sends a message without an id, so no answer is awaited. After the end of the session it is
// dropped silently, where request() would throw.
void ClientSession::notify(std::string method, json::object params) {
  if (ended_) return;
  json::object message{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.empty()) message["params"] = std::move(params);
  transport_->send(std::move(message));
}

// Follows a paged listing to its end and gathers the objects found under `field`, each converted
// by `read`. The first request carries no cursor, and later ones carry the "nextCursor" of the
// page before. Entries that are not objects are skipped, and a page without the list adds nothing
// but its cursor is still followed.
template <class T, class Read>
asio::awaitable<std::vector<T>> ClientSession::list_all(std::string method, const char* field, Read read) {
  std::vector<T> out;
  std::string cursor;
  for (std::size_t page = 0; page < kMaxPages; ++page) {
    json::object params;
    if (!cursor.empty()) params["cursor"] = cursor;
    json::value result = co_await request(method, std::move(params));
    if (!result.is_object()) throw McpError(what(method) + " answered something that is not an object");
    const json::object& r = result.get_object();
    if (const json::value* items = r.if_contains(field); items && items->is_array()) {
      for (const json::value& item : items->get_array()) {
        if (item.is_object()) out.push_back(read(item.get_object()));
      }
    }
    std::string next = text_field(r, "nextCursor");
    // No further cursor marks the last page, so a listing of exactly 1000 pages still succeeds.
    if (next.empty()) co_return out;
    // Catches a server stuck on one page. A longer cycle, such as A, B, A, passes this test and is
    // stopped by the page limit.
    if (next == cursor) throw McpError(what(method) + " gave the same page cursor twice");
    cursor = std::move(next);
  }
  throw McpError(what(method) + " gave more than " + std::to_string(kMaxPages) + " pages");
}

asio::awaitable<std::vector<Tool>> ClientSession::list_tools() {
  auto tools = co_await list_all<Tool>("tools/list", "tools", read_tool);
  // call_tool() addresses a tool by its name, so one without a name could not be called.
  std::erase_if(tools, [](const Tool& t) { return t.name.empty(); });
  co_return tools;
}

asio::awaitable<ToolResult> ClientSession::call_tool(std::string name, json::object arguments,
                                                     ProgressCallback on_progress) {
  // Named locals: g++ 12 mishandles literals in a co_await's full expression.
  json::object params;
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  // A named options object: g++ 12 destroys a temporary of a co_await's expression twice.
  RequestOptions options;
  // No timeout is set, so the session's request_timeout applies to tool calls too.
  options.on_progress = std::move(on_progress);
  json::value result = co_await request(std::move(method), std::move(params), std::move(options));
  co_return read_tool_result(result, options_.server_name);
}

asio::awaitable<std::vector<Resource>> ClientSession::list_resources() {
  co_return co_await list_all<Resource>("resources/list", "resources", mcp::read_resource);
}

asio::awaitable<std::vector<ResourceTemplate>> ClientSession::list_resource_templates() {
  co_return co_await list_all<ResourceTemplate>("resources/templates/list", "resourceTemplates", mcp::read_resource_template);
}

asio::awaitable<std::vector<ResourceContents>> ClientSession::read_resource(std::string uri) {
  json::object params;
  params["uri"] = std::move(uri);
  std::string method = "resources/read";
  json::value result = co_await request(std::move(method), std::move(params));
  co_return read_resource_contents(result, options_.server_name);
}

asio::awaitable<std::vector<Prompt>> ClientSession::list_prompts() {
  co_return co_await list_all<Prompt>("prompts/list", "prompts", mcp::read_prompt);
}

asio::awaitable<PromptResult> ClientSession::get_prompt(std::string name, std::map<std::string, std::string> arguments) {
  json::object args;
  // Prompt arguments are sent as JSON strings, even when they look like numbers.
  for (auto& [k, v] : arguments) args[k] = v;
  json::object params;
  params["name"] = std::move(name);
  params["arguments"] = std::move(args);
  std::string method = "prompts/get";
  json::value result = co_await request(std::move(method), std::move(params));
  co_return read_prompt_result(result, options_.server_name);
}

asio::awaitable<void> ClientSession::ping() {
  std::string method = "ping";
  // The content of the answer does not matter; a server that fails to answer or reports an error
  // makes this throw.
  co_await request(std::move(method));
}

// The only place that receives from the transport. Messages are dispatched one after another in
// order of arrival, and a slow step in dispatch() would delay the answers other requests wait for.
asio::awaitable<void> ClientSession::read_loop() {
  try {
    for (;;) {
      std::optional<json::value> message = co_await transport_->receive();
      if (!message) break;
      if (message->is_array()) {
        // A batch (2025-03-26 allowed them): each element on its own.
        for (json::value& m : message->get_array()) dispatch(std::move(m));
      } else {
        dispatch(std::move(*message));
      }
    }
  } catch (const boost::system::system_error& e) {
    // An aborted read counts as an ordinary end and goes on to finish(), so that waiting requests
    // are woken.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // The transport's own reason is preferred because it ends up in the error of each request still
  // waiting.
  finish(transport_->end_reason().empty() ? "the connection was closed" : transport_->end_reason());
}

// Sorts a message by its members: a "method" with a usable id is a request from the server, a
// "method" without one is a notification, and an id alone is an answer to us.
void ClientSession::dispatch(json::value message) {
  if (!message.is_object()) {
    logger().warning("MCP server \"" + options_.server_name + "\" sent a message that is not an object; it is ignored");
    return;
  }
  json::object& m = message.get_object();
  const json::value* method = m.if_contains("method");
  const json::value* id = m.if_contains("id");
  if (method && method->is_string()) {
    std::string name(method->get_string());
    json::object params;
    // Params that are missing or not an object, such as an array, are passed on as an empty
    // object.
    if (const json::value* p = m.if_contains("params"); p && p->is_object()) params = p->get_object();
    // A null or fractional id cannot be answered, so such a message is handled as a notification.
    if (id && (id->is_string() || id->is_int64() || id->is_uint64()))
      on_server_request(*id, name, std::move(params));
    else
      on_notification(name, params);
    return;
  }
  if (id) {
    on_response(m);
    return;
  }
  logger().warning("MCP server \"" + options_.server_name + "\" sent a message that is neither a request, a notification nor a response; it is ignored");
}

void ClientSession::on_response(const json::object& message) {
  const json::value& id = message.at("id");
  // Our ids are sent as integers, so an answer that returns the id as a string matches nothing.
  auto it = id.is_int64() ? pending_.find(id.get_int64()) : pending_.end();
  if (it == pending_.end()) {
    // A late answer to a request that timed out or was cancelled.
    logger().debug("MCP server \"" + options_.server_name + "\" answered a request nobody waits for: " + json::serialize(id));
    return;
  }
  std::shared_ptr<Pending> pending = it->second;
  if (const json::value* e = message.if_contains("error"); e && e->is_object()) {
    const json::object& error = e->get_object();
    long long code = 0;
    if (const json::value* c = error.if_contains("code"); c && c->is_int64()) code = c->get_int64();
    std::string text = text_field(error, "message");
    // An error without a text is still described: code -32000 alone gives "error -32000".
    pending->error.emplace(code, text.empty() ? "error " + std::to_string(code) : text);
  } else if (const json::value* r = message.if_contains("result")) {
    pending->result = *r;
  } else {
    // The waiting request must be woken even by a malformed answer, or it would sit until its time
    // limit.
    pending->error.emplace(rpc_error::kInvalidRequest, "it answered with neither a result nor an error");
  }
  // Set last, after the result or error is in place, because this is what lets request() go on and
  // read them.
  pending->done.set();
}

void ClientSession::on_notification(const std::string& method, const json::object& params) {
  const std::string& server = options_.server_name;
  if (method == "notifications/progress") {
    const json::value* token = params.if_contains("progressToken");
    if (!token || !token->is_int64()) return;
    auto it = pending_.find(token->get_int64());
    // Progress may come after the request is over, or for one that asked for none; both are
    // ignored.
    if (it == pending_.end() || !it->second->on_progress) return;
    Progress p;
    if (const json::value* v = params.if_contains("progress"); v && v->is_number()) p.progress = v->to_number<double>();
    if (const json::value* v = params.if_contains("total"); v && v->is_number()) p.total = v->to_number<double>();
    p.message = text_field(params, "message");
    // The callback runs inside the reader, so an exception that got out of here would stop the
    // reading of messages.
    try {
      it->second->on_progress(p);
    } catch (const std::exception& e) {
      logger().error("Showing the progress of MCP server \"" + server + "\" failed: " + e.what());
    }
  } else if (method == "notifications/message") {
    const json::value* data = params.if_contains("data");
    // Text is logged as it stands; other JSON is serialized, so structured data is shown in full
    // form up to the limit.
    std::string text = !data ? "" : data->is_string() ? std::string(data->get_string()) : json::serialize(*data);
    std::string source = log_safe(text_field(params, "logger"), 100);
    logger().log(level_of(text_field(params, "level")), "MCP server \"" + server + "\"" +
                                                            (source.empty() ? "" : " (" + source + ")") + ": " +
                                                            log_safe(text, kMaxLoggedData));
  } else if (method == "notifications/cancelled") {
    const json::value* id = params.if_contains("requestId");
    if (!id) return;
    // The key is the serialized id, formed as in on_server_request(). Cancelling does not remove
    // the entry; the task does that itself in answer_server_request().
    auto it = server_requests_.find(json::serialize(*id));
    if (it != server_requests_.end()) it->second.cancel();
  } else if (method == "notifications/tools/list_changed" || method == "notifications/resources/list_changed" ||
             method == "notifications/prompts/list_changed") {
    // Cuts out the kind of list: "notifications/tools/list_changed" becomes "tools/list_changed"
    // and then "tools".
    std::string what = method.substr(std::string("notifications/").size());
    what = what.substr(0, what.find('/'));
    if (options_.on_list_changed) options_.on_list_changed(what);
  } else {
    logger().debug("MCP server \"" + server + "\" sent the notification " + log_safe(method, 200));
  }
}

// Starts a task that answers the server's request, or refuses at once when too many are running or
// the id is in use.
void ClientSession::on_server_request(json::value id, const std::string& method, json::object params) {
  // Serializing keeps the number 7 and the string "7" apart, since the string keeps its quotes.
  std::string key = json::serialize(id);
  // A repeated id is refused because its task would replace the first one in the map, which could
  // then no longer be cancelled.
  if (server_requests_.size() >= options_.max_concurrent_server_requests || server_requests_.contains(key)) {
    transport_->send(json::object{{"jsonrpc", "2.0"}, {"id", id},
                                  {"error", rpc_error_object(rpc_error::kInvalidRequest,
                                                             server_requests_.contains(key)
                                                                 ? "A request with this id is already running"
                                                                 : "Too many requests at once")}});
    return;
  }
  // The task is kept so that a cancel notification or finish() can reach it. The lambda takes its
  // values as parameters and not as captures: parameters live in the coroutine's frame, while
  // captures would go with the temporary lambda.
  server_requests_[key] = create_async_task(
      group_,
      [](std::shared_ptr<ClientSession> self, json::value id, std::string method,
         json::object params) -> asio::awaitable<void> {
        co_await self->answer_server_request(std::move(id), std::move(method), std::move(params));
      }(shared_from_this(), id, method, std::move(params)),
      {}, "mcp " + options_.server_name + " " + method);
}

// Runs one server request and sends its outcome. The parameters are taken by value because the
// task outlives the call that started it.
asio::awaitable<void> ClientSession::answer_server_request(json::value id, std::string method, json::object params) {
  const std::string key = json::serialize(id);
  json::object answer{{"jsonrpc", "2.0"}, {"id", id}};
  bool cancelled = false;
  try {
    // The right side is evaluated first, so a handler that throws leaves no empty "result" beside
    // the "error".
    answer["result"] = co_await handle_server_request(method, params);
  } catch (const McpRpcError& e) {
    // The handler's code and message reach the server unchanged.
    answer["error"] = rpc_error_object(e.code, e.message);
  } catch (const boost::system::system_error& e) {
    // This clause has to stand before the one for std::exception, which would also catch a
    // system_error and answer a cancelled request.
    if (e.code() == asio::error::operation_aborted) cancelled = true;
    else answer["error"] = rpc_error_object(rpc_error::kInternalError, e.what());
  } catch (const std::exception& e) {
    answer["error"] = rpc_error_object(rpc_error::kInternalError, e.what());
  }
  // Removed before the answer is sent, so the id and its slot are free again when the server reads
  // it. Cancelled requests pass here as well.
  server_requests_.erase(key);
  // A request the server cancelled gets no answer.
  if (!cancelled) transport_->send(std::move(answer));
}

// Produces the "result" for one request; a refusal is thrown as McpRpcError and becomes the
// "error" of the answer. The references stay valid because the caller awaits this with both
// objects in its own frame.
asio::awaitable<json::value> ClientSession::handle_server_request(const std::string& method, const json::object& params) {
  if (method == "ping") co_return json::object{};
  if (method == "roots/list") {
    json::array roots;
    // Without a roots callback the server gets an empty list and not an error.
    if (options_.roots) {
      for (const std::string& folder : options_.roots()) roots.push_back({{"uri", file_uri(folder)}, {"name", base_name(folder)}});
    }
    co_return json::object{{"roots", std::move(roots)}};
  }
  if (method == "sampling/createMessage") {
    // The first argument is left empty because answer_server_request() uses only the code and the
    // message.
    if (!options_.sampling) throw McpRpcError("", rpc_error::kMethodNotFound, "Tavrel does not take sampling requests from this server");
    co_return co_await options_.sampling(params);
  }
  if (method == "elicitation/create") {
    if (!options_.elicitation) throw McpRpcError("", rpc_error::kMethodNotFound, "Tavrel does not take elicitation requests from this server");
    co_return co_await options_.elicitation(params);
  }
  throw McpRpcError("", rpc_error::kMethodNotFound, "Method not found: " + method);
}

// Ends the session once, whether the reader stopped or close() was called. Later calls return at
// once, so the first reason is the one that is kept.
void ClientSession::finish(std::string reason) {
  if (ended_) return;
  // The flag and the reason are set before anyone is woken: request() reads the reason for its
  // error and uses the flag to avoid sending a cancellation on an ended connection.
  ended_ = true;
  end_reason_ = std::move(reason);
  // Entries stay in the map here; each waiting request removes its own. One that was already
  // answered still returns its result.
  for (auto& [id, pending] : pending_) pending->done.set();
  for (auto& [id, task] : server_requests_) task.cancel();
  ended_event_.set();
}

asio::awaitable<void> ClientSession::close() {
  auto self = shared_from_this();  // whoever held us may let go while we wait
  co_await transport_->close();
  // Does nothing if the reader has already noticed the end; otherwise it wakes the waiting
  // requests before the group is closed.
  finish("the connection was closed");
  co_await group_.close(std::chrono::seconds(3));
}

// Resumes when finish() has run, for a lost connection as well as for close().
asio::awaitable<void> ClientSession::wait_ended() { co_await ended_event_.wait(); }

}  // namespace tavrel::mcp
