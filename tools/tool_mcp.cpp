// tavrel-tool mcp: the MCP client driven line by line, for scripts and
// end-to-end tests. The servers come from ~/.tavrel/mcp.json (or the file in
// "TAVREL_MCP_CONFIG"); connections live from one line to the next.
//
//   {"op": "servers"}                        -> {"servers": [{name, state, reason, restarts}], "errors": [...]}
//   {"op": "tools", "server": S}             -> {"tools": [{name, title, description, inputSchema}]}
//   {"op": "call", "server": S, "tool": T, "arguments": {...}, "cancel_after_ms": N}
//     "sampling_reply": {...}, "elicitation_reply": {...}   (what the server's requests during the call get)
//                                            -> {"content": [...], "structuredContent", "isError", "progress": [...],
//                                                "server_requests": [{method, params}]}
//                                               or {"cancelled": true, "progress": [...]}
//   {"op": "resources" | "templates" | "prompts", "server": S}
//   {"op": "read", "server": S, "uri": U}    {"op": "prompt", "server": S, "name": N, "arguments": {...}}
//   {"op": "pid", "server": S}               -> the stdio server's process id (tests kill it)
//   {"op": "wait_ready", "server": S, "restarts": R, "timeout_ms": N}
//                                            -> {"state": "ready", "restarts"} once ready after R restarts

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "libs/mcp/connection_manager.h"
#include "libs/mcp/http_transport.h"
#include "libs/mcp/stdio_transport.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace tavrel::mcp;

// Drives an MCP connection manager from a synchronous line handler. One static state owns the
// event loop, the task group, the manager and the stdio transports, so connections outlive a
// single line. Each line becomes a run_op coroutine, and run() turns the loop until that coroutine
// ends; background work such as reconnecting advances only while a line is being handled or the
// state is being closed. During a "call", the callbacks given to the manager record what the
// server asks and answer from replies stored in the same state.
struct McpToolState {
  asio::io_context ioc;
  // Declared after the loop whose executor it uses, and before the manager that is built on it, so
  // destruction runs in the reverse, valid order.
  TaskGroup tasks{ioc.get_executor(), "tavrel-tool mcp"};
  std::map<std::string, std::shared_ptr<StdioTransport>> stdio;  // by server, for "pid"
  std::unique_ptr<McpConnectionManager> manager;
  // What the server asks of us while a "call" runs, answered with that line's
  // "sampling_reply" / "elicitation_reply" (refused without one).
  std::optional<json::value> sampling_reply, elicitation_reply;
  json::array server_requests;
  std::map<std::string, json::object> list_changed;  // per server: "tools" -> count

  // Takes its arguments by value because a coroutine may start after the caller's references have
  // gone.
  asio::awaitable<json::value> answer(std::string method, json::object params) {
    // Recorded before the reply is looked up, so a declined request also appears in
    // "server_requests".
    server_requests.push_back({{"method", method}, {"params", params}});
    // The reply is copied out, not used up: several requests of the same kind during one call get
    // the same answer.
    std::optional<json::value>& reply = method == "sampling/createMessage" ? sampling_reply : elicitation_reply;
    if (!reply) throw McpRpcError("", -1, "The user declined the request");
    co_return *reply;
  }

  McpToolState() {
    const char* path = std::getenv("TAVREL_MCP_CONFIG");
    ConnectionManagerOptions options;
    // Evaluated when the manager asks, so it gives the working folder of that moment.
    options.roots = [] { return std::vector<std::string>{std::filesystem::current_path().string()}; };
    options.sampling = [this](const std::string&, const json::object& params) {
      return answer("sampling/createMessage", params);
    };
    options.elicitation = [this](const std::string&, const json::object& params) {
      return answer("elicitation/create", params);
    };
    options.on_list_changed = [this](const std::string& server, const std::string& what) {
      json::value& n = list_changed[server][what];
      // A new key starts as null, so the first notice stores 1 and the next makes it 2.
      n = n.is_int64() ? n.get_int64() + 1 : 1;
    };
    options.make_transport = [this](const McpServerConfig& server) -> std::shared_ptr<Transport> {
      // HTTP transports are not entered in the stdio map, which is how "pid" tells the two apart.
      if (!server.is_stdio()) return std::make_shared<HttpTransport>(ioc.get_executor(), server);
      auto t = StdioTransport::spawn(ioc.get_executor(), server);
      // A later transport for the same server replaces the earlier one, so "pid" reports the
      // process spawned last.
      stdio[server.name] = t;
      return t;
    };
    // A variable that is set but empty counts as unset and falls back to the default file.
    manager = std::make_unique<McpConnectionManager>(
        tasks, read_mcp_config(path && *path ? std::string(path) : mcp_config_file_path()), std::move(options));
  }
  // Closing needs the loop, so it is done here, while the loop, the tasks and the manager still
  // exist.
  ~McpToolState() { run([this]() -> asio::awaitable<json::value> { co_await manager->close(); co_return nullptr; }); }

  // Runs one operation to its end on the loop.
  json::value run(std::function<asio::awaitable<json::value>()> op) {
    // Both are written by the completion handler and read by the loop below. The closure op stays
    // alive as a parameter until the coroutine has ended, so what the coroutine reads through its
    // captures remains valid.
    std::optional<json::value> result;
    std::exception_ptr failure;
    // On failure the handler still gets a default value, so result is set in both cases.
    asio::co_spawn(ioc, op(), [&](std::exception_ptr e, json::value v) {
      failure = e;
      result = std::move(v);
    });
    // A context that ran out of work on an earlier line is stopped, and run_one would then return
    // at once without running anything. Restarting lets the new coroutine proceed.
    ioc.restart();
    while (!result && !failure) ioc.run_one();
    // Tested before the result is used, because after a failure the result holds just the
    // placeholder value.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
};

// Built by the first line that needs it, which is also when the configuration is read, and
// destroyed at exit, which closes the connections.
McpToolState& state() {
  static McpToolState s;
  return s;
}

// The exception reaches main's loop, which prints it as that line's "error".
std::string text_arg(const json::object& input, const char* key) {
  const json::value* v = input.if_contains(key);
  if (!v || !v->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
  return std::string(v->get_string());
}

// Passes on the raw JSON of each item, so nothing depends on which content types the client
// models.
json::value content_json(const std::vector<Content>& content) {
  json::array out;
  for (const Content& c : content) out.push_back(c.raw);
  return out;
}

// Owns its input, since it is read again after suspensions. "servers" and "wait_ready" look at the
// manager's status without asking for a connection; the other operations go on to wait for a
// session.
asio::awaitable<json::value> run_op(json::object input) {
  McpConnectionManager& manager = *state().manager;
  const std::string op = text_arg(input, "op");
  if (op == "servers") {
    json::array servers;
    for (const ConnectionStatus& s : manager.status())
      servers.push_back({{"name", s.name}, {"state", connection_state_name(s.state)}, {"reason", s.reason},
                         {"restarts", s.restarts}, {"list_changed", state().list_changed[s.name]}});
    // Faults found in the configuration are listed beside the servers and do not fail the
    // operation.
    json::array errors;
    for (const std::string& e : manager.config().errors) errors.push_back(json::value(e));
    co_return json::object{{"servers", std::move(servers)}, {"errors", std::move(errors)}};
  }
  const std::string server = text_arg(input, "server");
  if (op == "wait_ready") {
    // After a crash: polls until the supervisor has it ready again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(input.contains("timeout_ms") ? input.at("timeout_ms").to_number<long long>() : 10000);
    // With 0, a server that is ready now is enough. With 1, a server still showing ready with 0
    // restarts is passed over until it has come back once, so a test that has just killed it does
    // not see the old state.
    const int min_restarts = input.contains("restarts") ? static_cast<int>(input.at("restarts").to_number<long long>()) : 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      for (const ConnectionStatus& s : manager.status()) {
        if (s.name == server && s.state == ConnectionState::Ready && s.restarts >= min_restarts)
          co_return json::object{{"state", "ready"}, {"restarts", s.restarts}};
      }
      // Tested after the status, so even a timeout of 0 gets one look.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("MCP server \"" + server + "\" is not ready");
      timer.expires_after(std::chrono::milliseconds(20));
      // Suspends instead of sleeping: the supervisor's work runs on this same loop and could not
      // advance under a blocked thread.
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Asked for before the operation name is checked further, so "pid" also waits for the connection
  // that creates the transport.
  std::shared_ptr<ClientSession> session = co_await manager.connection(server);
  if (op == "pid") {
    auto it = state().stdio.find(server);
    if (it == state().stdio.end()) throw std::invalid_argument("not a stdio server");
    co_return json::object{{"pid", it->second->pid()}};
  }
  if (op == "tools") {
    json::array tools;
    for (const Tool& t : co_await session->list_tools())
      tools.push_back({{"name", t.name}, {"title", t.title}, {"description", t.description}, {"inputSchema", t.input_schema}});
    co_return json::object{{"tools", std::move(tools)}};
  }
  if (op == "call") {
    json::object arguments;
    if (const json::value* a = input.if_contains("arguments"); a && a->is_object()) arguments = a->get_object();
    // Shared with the spawned coroutine and its progress callback, so each holder keeps them alive
    // for as long as it needs them.
    auto progress = std::make_shared<json::array>();
    auto result = std::make_shared<std::optional<ToolResult>>();
    // Captures nothing: what the coroutine needs travels as parameters, which are stored in its
    // own frame and do not depend on this closure.
    auto call = [](std::shared_ptr<ClientSession> session, std::string tool, json::object arguments,
                   std::shared_ptr<json::array> progress,
                   std::shared_ptr<std::optional<ToolResult>> result) -> asio::awaitable<void> {
      // A named callback: g++ 12 destroys a lambda temporary of a co_await's expression twice.
      ProgressCallback on_progress = [progress](const Progress& p) {
        json::object o{{"progress", p.progress}, {"message", p.message}};
        // "total" is left out when the server gave none.
        if (p.total) o["total"] = *p.total;
        progress->push_back(std::move(o));
      };
      *result = co_await session->call_tool(std::move(tool), std::move(arguments), std::move(on_progress));
    };
    McpToolState& st = state();
    // Requests and replies belong to one call. Without this reset, a line without a reply would
    // answer with the previous line's.
    st.server_requests.clear();
    st.sampling_reply.reset();
    st.elicitation_reply.reset();
    if (const json::value* r = input.if_contains("sampling_reply")) st.sampling_reply = *r;
    if (const json::value* r = input.if_contains("elicitation_reply")) st.elicitation_reply = *r;
    std::exception_ptr failure;
    bool ended = false;
    // The end handler refers to failure and ended in this frame, so this coroutine must not return
    // until ended is true.
    AsyncTask task = state().tasks.spawn(call(session, text_arg(input, "tool"), std::move(arguments), progress, result),
                                         "call", [&](std::exception_ptr e, bool cancelled) {
                                           // A cancelled end is kept out of failure, so it can be
                                           // answered as a result and not as an error.
                                           if (!cancelled) failure = e;
                                           ended = true;
                                         });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> cancel_after;
    if (const json::value* c = input.if_contains("cancel_after_ms")) cancel_after = std::chrono::milliseconds(c->to_number<long long>());
    while (!ended) {
      // Looked at on each wake, about every 5 ms: a value of 12 cancels at the first wake after 12
      // ms, near 15. A value of 0 cancels on the first pass.
      if (cancel_after && std::chrono::steady_clock::now() - started >= *cancel_after) {
        task.cancel();
        // Cancels once, then keeps waiting for the task to report its end.
        cancel_after.reset();
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Neither a result nor a failure means the call was cancelled. A call that finished before the
    // cancel took effect still returns its result below.
    if (!*result && !failure) co_return json::object{{"cancelled", true}, {"progress", *progress}};
    if (failure) std::rethrow_exception(failure);
    json::object out{{"content", content_json((*result)->content)}, {"isError", (*result)->is_error},
                     {"progress", *progress}, {"server_requests", st.server_requests}};
    // Present just when the tool returned structured content.
    if ((*result)->structured_content) out["structuredContent"] = *(*result)->structured_content;
    co_return out;
  }
  if (op == "resources") {
    json::array items;
    for (const Resource& r : co_await session->list_resources()) items.push_back(r.raw);
    co_return json::object{{"resources", std::move(items)}};
  }
  if (op == "templates") {
    json::array items;
    for (const ResourceTemplate& r : co_await session->list_resource_templates()) items.push_back(r.raw);
    co_return json::object{{"resourceTemplates", std::move(items)}};
  }
  if (op == "read") {
    json::array items;
    for (const ResourceContents& c : co_await session->read_resource(text_arg(input, "uri"))) {
      json::object o{{"uri", c.uri}, {"mimeType", c.mime_type}};
      // The key tells the caller which form it got: "text" for text, "blob" for binary contents.
      if (c.is_text) o["text"] = c.text;
      else o["blob"] = c.blob;
      items.push_back(std::move(o));
    }
    co_return json::object{{"contents", std::move(items)}};
  }
  if (op == "prompts") {
    json::array items;
    for (const Prompt& p : co_await session->list_prompts()) items.push_back(p.raw);
    co_return json::object{{"prompts", std::move(items)}};
  }
  if (op == "prompt") {
    std::map<std::string, std::string> arguments;
    if (const json::value* a = input.if_contains("arguments"); a && a->is_object()) {
      // Prompt arguments are strings, so other JSON values are sent as their JSON text: 3 becomes
      // "3" and true becomes "true". A string is taken as it is, because serialising it would add
      // quotes.
      for (const auto& [k, v] : a->get_object()) arguments[std::string(k)] = v.is_string() ? std::string(v.get_string()) : json::serialize(v);
    }
    PromptResult prompt = co_await session->get_prompt(text_arg(input, "name"), std::move(arguments));
    json::array messages;
    for (const PromptMessage& m : prompt.messages) messages.push_back({{"role", m.role}, {"content", m.content.raw}});
    co_return json::object{{"description", prompt.description}, {"messages", std::move(messages)}};
  }
  // Reached after the connection is up, so an unknown name for a server that cannot be connected
  // reports the connection's error instead.
  throw std::invalid_argument("unknown op \"" + op + "\"");
}

// Blocks until the operation has ended, so lines never overlap and the per-call fields of the
// state serve one call at a time.
json::value mcp_command(const json::object& input) {
  return state().run([input]() { return run_op(input); });
}

const ToolCommand kMcp("mcp", "{\"op\": servers|tools|call|resources|templates|read|prompts|prompt|pid|wait_ready, ...} -> the MCP client's answer", mcp_command);

}  // namespace
}  // namespace tavrel::tool
