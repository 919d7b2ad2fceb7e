// The client session against a server written in each test: what goes on
// the wire when a caller gives up, times out, pages, or is asked something.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "libs/mcp/client_session.h"
#include "libs/util/async/async_task.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "libs/mcp/fake_mcp_server.h"  // tests/

namespace tavrel::mcp {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using testing::FakeMcpServer;
using testing::run_async;

// One client session and the fake server behind it, on one event loop.
struct Harness {
  // Options come in by value, so the constructor can set the name and then hand them on without
  // touching the caller's copy.
  explicit Harness(SessionOptions options = {}, TransportLimits limits = {})
      : root(ioc.get_executor(), "test"), fake(ioc.get_executor(), limits) {
    // Overwrites whatever name the test gave; the expected error and log texts below therefore
    // begin with MCP server "fake".
    options.server_name = "fake";
    // Built in the body, after ioc, root and fake exist, since it takes root and the fake's
    // transport.
    session = ClientSession::create(root, fake.transport, std::move(options));
  }
  // Runs the server's script beside the test's body.
  void serve(std::function<asio::awaitable<void>(FakeMcpServer&)> script) {
    // The coroutine refers to the lambda's captures: the lambda stays here.
    scripts.push_back(std::make_unique<std::function<asio::awaitable<void>(FakeMcpServer&)>>(std::move(script)));
    // The script is queued here and starts once run() drives the loop. The completion handler gets
    // a null pointer when the script returns normally, and the exception when it throws.
    asio::co_spawn(ioc, (*scripts.back())(fake), [this](std::exception_ptr e) { server_failure = e; });
  }
  // Runs the body and then closes the session on the same loop. An exception that leaves the body
  // skips the close, so tests that expect an error catch it inside the body and compare its text
  // afterwards.
  void run(std::function<asio::awaitable<void>()> body) {
    run_async(ioc, [&]() -> asio::awaitable<void> {
      co_await body();
      co_await session->close();
    });
    // A script that failed, for example because at("id") found no such key, would otherwise go
    // unnoticed; rethrowing makes the test fail with the script's own error.
    if (server_failure) std::rethrow_exception(server_failure);
  }

  // Declared first because root and fake are built from its executor. Members are destroyed in
  // reverse order, so the loop also outlives them.
  asio::io_context ioc;
  TaskGroup root;
  FakeMcpServer fake;
  std::shared_ptr<ClientSession> session;
  // Null as long as the script has not thrown; read once, at the end of run().
  std::exception_ptr server_failure;
  // The pointers keep each function object at a fixed address even if the vector grows, because a
  // suspended script still reaches its captures through it.
  std::vector<std::unique_ptr<std::function<asio::awaitable<void>(FakeMcpServer&)>>> scripts;
};

// Suspends just the calling coroutine, so the server's script goes on running on the same loop.
// The timer lives in the coroutine frame and so lasts until the wait is over.
asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

// Server messages, built outside coroutines (g++ 12 mishandles literals in a co_await's expression).
json::value tools_page(std::size_t n, const char* next) {
  // One usable tool and one without a name. tools_page(2, "p3") yields t2, the nameless entry and
  // a nextCursor of p3.
  json::object page{{"tools", json::array{{{"name", "t" + std::to_string(n)}, {"inputSchema", {{"type", "object"}}}},
                                          {{"description", "nameless, dropped"}}}}};
  // The last page carries no nextCursor at all, which is what ends the client's paging.
  if (*next) page["nextCursor"] = next;
  return page;
}

// Sent twice in a row, this hands the client the very cursor it has just asked with.
json::value same_cursor_page() { return json::object{{"prompts", json::array{}}, {"nextCursor", "same"}}; }

// Two updates for the given token, 1 of 2 and 2 of 2, followed by one under another token that the
// callback must not see.
std::vector<json::value> progress_notifications(const json::value& token) {
  std::vector<json::value> out;
  for (int i = 1; i <= 2; ++i)
    out.push_back(FakeMcpServer::notification(
        "notifications/progress", {{"progressToken", token}, {"progress", i}, {"total", 2}, {"message", "step"}}));
  out.push_back(FakeMcpServer::notification("notifications/progress", {{"progressToken", 999}, {"progress", 5}}));  // nobody's
  return out;
}

// One content item of each kind the test reads, plus a bare string where an object belongs.
// Boost.JSON turns a braced list whose elements are all pairs led by a string into an object, so
// the nested braces here become objects.
json::value mixed_tool_result() {
  return json::object{{"content", json::array{{{"type", "text"}, {"text", "done"}},
                                              {{"type", "image"}, {"data", "iVBOR"}, {"mimeType", "image/png"}},
                                              {{"type", "resource"}, {"resource", {{"uri", "test://a"}, {"text", "A"}}}},
                                              "junk"}},
                      {"structuredContent", {{"sum", 3}}},
                      {"isError", true}};
}

// Each case gets a fresh session, because a refused version ends the session it was answered to.
// The server's answer decides the outcome; what the client offers stays the same.
TEST(McpSession, NegotiatesTheProtocolVersion) {
  struct Case {
    const char* answered;
    bool accepted;
  };
  const Case cases[] = {{"2025-11-25", true}, {"2025-06-18", true}, {"2025-03-26", true},
                        {"2024-11-05", true}, {"2024-10-07", false}, {"", false}};
  for (const Case& c : cases) {
    SessionOptions options;
    // Having this handler is what makes the client announce the roots capability; sampling gets
    // none and must be absent from the request.
    options.roots = [] { return std::vector<std::string>{"/w"}; };
    Harness h(options);
    json::object sent;
    // The script captures c and sent by reference, which holds because the harness is created and
    // run within one turn of the loop.
    h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> { sent = co_await s.accept_initialize(c.answered, c.accepted); });
    std::string error;
    h.run([&]() -> asio::awaitable<void> {
      try {
        co_await h.session->initialize();
      } catch (const McpError& e) {
        error = e.what();
      }
    });
    // The client offers this version in all the cases, also when the server then answers with an
    // older one.
    EXPECT_EQ(sent.at("params").at("protocolVersion"), "2025-11-25");
    EXPECT_TRUE(sent.at("params").at("capabilities").as_object().contains("roots"));
    EXPECT_FALSE(sent.at("params").at("capabilities").as_object().contains("sampling"));  // no handler given
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.answered;
      // The session adopts the version the server answered, not the one the client offered.
      EXPECT_EQ(h.session->protocol_version(), c.answered);
    } else {
      // The message quotes the answered version: for 2024-10-07 it must contain: speaks protocol
      // version "2024-10-07", which Tavrel does not.
      EXPECT_NE(error.find("speaks protocol version \"" + std::string(c.answered) + "\", which Tavrel does not"),
                std::string::npos)
          << error;
      // A refused version does more than fail the call: the session is over as well.
      EXPECT_TRUE(h.session->ended());
    }
  }
}

// Covers both ways paging can stop: a page without a cursor, and a cursor that would send the
// client round in a circle.
TEST(McpSession, ListsEveryPageAndRefusesACursorThatRepeats) {
  Harness h;
  std::vector<std::string> cursors;
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    // Each value is the cursor given in the reply. The requests should thus arrive with no cursor,
    // then p2, then p3, and the third reply ends the listing.
    for (const char* next : {"p2", "p3", ""}) {
      json::object r = co_await s.next();
      const json::value* params = r.if_contains("params");
      // The dash records a request without a cursor, whether params is missing altogether or
      // merely lacks that key.
      cursors.push_back(params && params->as_object().contains("cursor") ? std::string(params->at("cursor").as_string()) : "-");
      // The cursor was pushed just before, so the size counts from 1 and the pages hold t1, t2 and
      // t3.
      json::value page = tools_page(cursors.size(), next);
      co_await s.reply(r.at("id"), std::move(page));
    }
    // The first reply gives the cursor "same", the second request uses it and gets "same" again.
    // The client has to fail there, because the script answers no third request.
    for (int i = 0; i < 2; ++i) {
      json::object r = co_await s.next();
      json::value page = same_cursor_page();
      co_await s.reply(r.at("id"), std::move(page));
    }
  });
  std::vector<Tool> tools;
  std::string error;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    tools = co_await h.session->list_tools();
    try {
      co_await h.session->list_prompts();
    } catch (const McpError& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(cursors, (std::vector<std::string>{"-", "p2", "p3"}));
  // Six entries were sent, two on each page; the three nameless ones must not be counted. A wrong
  // size stops the test before tools[2] is read.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[2].name, "t3");
  EXPECT_NE(error.find("gave the same page cursor twice"), std::string::npos) << error;
}

// Two ways to give up on a call, one after the other in the same session. Each must send a notice
// with the id of its own request, and a ping at the end shows that the session still works.
TEST(McpSession, ACancelledCallTellsTheServerAndATimedOutOneToo) {
  SessionOptions options;
  // Long enough that the first call is stopped at 20 ms by its caller and not by this limit, short
  // enough that the second call soon runs into it.
  options.request_timeout = std::chrono::milliseconds(100);
  Harness h(options);
  json::object cancel_of_stopped, cancel_of_timed_out;
  json::value stopped_id, timed_out_id;
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    // The script relies on the order of the wire: request, its cancel notice, next request, its
    // cancel notice. A missing notice would make the next message land in the wrong variable.
    stopped_id = (co_await s.next()).at("id");
    cancel_of_stopped = co_await s.next();
    timed_out_id = (co_await s.next()).at("id");
    cancel_of_timed_out = co_await s.next();
    // The client has already given up on this id. The reply goes out ahead of the ping's, so it
    // must be neither taken for the ping's answer nor treated as fatal.
    co_await s.reply(timed_out_id, json::object{});  // late: dropped
    json::object r = co_await s.next();
    co_await s.reply(r.at("id"), json::object{});
  });
  bool stopped = false;
  std::string timeout_error;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    // The caller's task is cancelled while it waits, as when the user stops a tool.
    auto call = [&]() -> asio::awaitable<void> {
      try {
        co_await h.session->call_tool("slow", {});
      } catch (const boost::system::system_error&) {
        stopped = true;
        // Passed on so that the task ends with the cancellation and does not look like a call that
        // returned.
        throw;
      }
    };
    // The coroutine works through the captures of the lambda call, a local of this body. The body
    // must therefore not finish before the task is done, which the wait below ensures.
    AsyncTask task = create_async_task(h.root, call(), {}, "call");
    // Gives the request time to reach the server; without a sent request there would be no id to
    // cancel.
    co_await sleep_for(std::chrono::milliseconds(20));
    task.cancel();
    co_await testing::wait_until([&] { return task.done(); });
    try {
      co_await h.session->call_tool("slower", {});
    } catch (const McpTimeoutError& e) {
      timeout_error = e.what();
    }
    co_await h.session->ping();  // the late answer above did not disturb this one
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cancel_of_stopped.at("method"), "notifications/cancelled");
  // JSON values compare by kind as well as content, so a numeric id sent back as text would fail
  // here.
  EXPECT_EQ(cancel_of_stopped.at("params").at("requestId"), stopped_id);
  EXPECT_EQ(cancel_of_timed_out.at("method"), "notifications/cancelled");
  EXPECT_EQ(cancel_of_timed_out.at("params").at("requestId"), timed_out_id);
  EXPECT_EQ(timeout_error, "MCP server \"fake\" (tools/call) did not answer within 100 ms");
  // A request that was given up must also leave the table of waiting ones, or each stopped call
  // would add to it.
  EXPECT_EQ(h.session->pending_requests(), 0u);
}

TEST(McpSession, DeliversProgressAndReadsTheResult) {
  Harness h;
  std::vector<Progress> progress;
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    json::object call = co_await s.next();
    // Taken from the request itself, since the client picks the token; at() throws if the call
    // carried none.
    json::value token = call.at("params").at("_meta").at("progressToken");
    // The updates go out ahead of the reply, so they reach the client while the call is still
    // waiting.
    for (json::value& m : progress_notifications(token)) co_await s.send(std::move(m));
    json::value result = mixed_tool_result();
    co_await s.reply(call.at("id"), std::move(result));
  });
  ToolResult result;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    json::object arguments{{"a", 1}};
    ProgressCallback on_progress = [&](const Progress& p) { progress.push_back(p); };
    result = co_await h.session->call_tool("t", std::move(arguments), std::move(on_progress));
  });
  // Three notifications were sent; the one under token 999 must not reach the callback.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].progress, 2);
  EXPECT_EQ(progress[1].total, 2);
  EXPECT_EQ(progress[1].message, "step");
  ASSERT_EQ(result.content.size(), 4u);
  EXPECT_EQ(result.content[0].text, "done");
  EXPECT_EQ(result.content[1].mime_type, "image/png");
  EXPECT_EQ(result.content[1].data, "iVBOR");
  EXPECT_EQ(result.content[2].uri, "test://a");
  EXPECT_EQ(result.content[2].text, "A");
  // The bare string keeps its place as an item with no type, so one malformed item neither fails
  // the result nor shifts the others.
  EXPECT_EQ(result.content[3].type, "");
  ASSERT_TRUE(result.structured_content);
  EXPECT_EQ(json::serialize(*result.structured_content), R"({"sum":3})");
  // An error reported by the tool comes back as a flag on the result, not as an exception.
  EXPECT_TRUE(result.is_error);
}

TEST(McpSession, AnswersTheServersRequests) {
  SessionOptions options;
  // The space in the path shows that the URI is percent-encoded, while the name stays readable and
  // is the last path component.
  options.roots = [] { return std::vector<std::string>{"/work/my project"}; };
  // Echoes the question into the answer, which proves that the request's params reached the
  // handler.
  options.elicitation = [](const json::object& params) -> asio::awaitable<json::value> {
    co_return json::object{{"action", "accept"}, {"content", {{"asked", params.at("message")}}}};
  };
  Harness h(options);
  std::map<std::string, json::object> answers;
  // Two of these must be refused: sampling, for which no handler is set, and a method that does
  // not exist.
  const std::vector<std::pair<std::string, json::object>> requests{
      {"ping", {}}, {"roots/list", {}}, {"sampling/createMessage", {{"messages", json::array{}}}},
      {"elicitation/create", {{"message", "Name?"}}}, {"no/such", {}}};
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    int id = 100;
    for (const auto& [method, params] : requests) {
      // The ids are texts, r100 to r104, so the client has to return an id as it came and not
      // assume a number.
      json::value m = FakeMcpServer::request(json::value("r" + std::to_string(id++)), method, params);
      co_await s.send(std::move(m));
    }
    // Answers are matched by id, so their order does not matter: r102 gives 102 - 100 = 2, which
    // is sampling/createMessage.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      json::object a = co_await s.next();
      std::string rid(a.at("id").as_string());
      answers[requests[std::stoi(rid.substr(1)) - 100].first] = a;
    }
  });
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    // The client sends no request of its own after the handshake, so the body must wait here;
    // otherwise run() would close the session before the answers are out.
    co_await testing::wait_until([&] { return answers.size() == 5; });
  });
  EXPECT_EQ(json::serialize(answers["ping"].at("result")), "{}");
  EXPECT_EQ(json::serialize(answers["roots/list"].at("result")),
            R"({"roots":[{"uri":"file:///work/my%20project","name":"my project"}]})");
  EXPECT_EQ(answers["sampling/createMessage"].at("error").at("code"), rpc_error::kMethodNotFound);
  EXPECT_EQ(answers["elicitation/create"].at("result").at("content").at("asked"), "Name?");
  EXPECT_EQ(answers["no/such"].at("error").at("code"), rpc_error::kMethodNotFound);
}

// One session meets growing trouble: lines it must skip, messages it must log, and at last a line
// too long to accept.
TEST(McpSession, SkipsBrokenLinesLogsTheServersMessagesAndEndsOnAnOversizeOne) {
  std::vector<std::string> changed;
  SessionOptions options;
  options.on_list_changed = [&](const std::string& w) { changed.push_back(w); };
  // The limit of 500 keeps the broken line from ending the connection, so the size limit is what
  // ends it.
  Harness h(options, TransportLimits{.max_message_bytes = 1024, .max_bad_messages = 500});
  testing::LogCapture log;
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    json::object ping = co_await s.next();
    // Written in one go, so the client has to split the lines itself. The last one ends in \r\n
    // and must still be understood.
    std::string lines = "not json\n\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\r\n";
    co_await s.write(std::move(lines));
    json::value log_message = FakeMcpServer::notification(
        "notifications/message", {{"level", "warning"}, {"logger", "db"}, {"data", {{"k", 1}}}});
    co_await s.send(std::move(log_message));
    // Holds an escape and a bell character. The hex escape \x07 stops before the r, which is not a
    // hex digit.
    json::value hostile = FakeMcpServer::notification("notifications/message", {{"level", "error"}, {"data", "\x1b]0;owned\x07red"}});
    co_await s.send(std::move(hostile));
    // Answered after all the lines above, so once the first ping returns the client has read past
    // them and is still connected.
    co_await s.reply(ping.at("id"), json::object{});
    // Left unanswered on purpose: the second ping must be waiting when the oversize line arrives,
    // so that it fails with that reason.
    json::object second = co_await s.next();
    (void)second;
    // With its newline 2001 bytes, well over the limit of 1024.
    std::string huge(2000, 'x');
    huge += '\n';
    co_await s.write(std::move(huge));
  });
  std::string error;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    co_await h.session->ping();
    try {
      co_await h.session->ping();
    } catch (const McpError& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(changed, std::vector<std::string>{"tools"});
  auto warnings = log.messages(LogLevel::Warning);
  // The 8 bytes are the length of "not json" without its line ending.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "MCP server \"fake\" wrote a line that is not a JSON-RPC message (8 bytes); it is ignored"),
            warnings.end());
  // The logger's name follows in brackets, and data that is not a text is written as JSON.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), R"(MCP server "fake" (db): {"k":1})"), warnings.end());
  // Escape sequences never reach a terminal through the log.
  EXPECT_EQ(log.messages(LogLevel::Error), std::vector<std::string>{R"(MCP server "fake": \x1b]0;owned\x07red)"});
  EXPECT_EQ(error, "MCP server \"fake\" (ping): it sent a message larger than 1024 bytes");
  EXPECT_TRUE(h.session->ended_by_server());
}

// The same kind of line that is skipped one at a time becomes fatal once there are too many.
TEST(McpSession, TooManyBrokenLinesEndTheConnection) {
  Harness h({}, TransportLimits{.max_message_bytes = 1024, .max_bad_messages = 3});
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    // With a limit of 3, the lines a, b and c are tolerated and d is the one too many.
    std::string lines = "a\nb\nc\nd\n";
    co_await s.write(std::move(lines));
  });
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    // No request is waiting that could fail, so the body waits for the end of the session itself.
    co_await h.session->wait_ended();
  });
  EXPECT_EQ(h.session->end_reason(), "it sent more than 3 lines that are not JSON-RPC messages within 10 seconds");
}

TEST(McpSession, ARequestWaitingWhenTheServerGoesFailsAtOnce) {
  Harness h;
  h.serve([&](FakeMcpServer& s) -> asio::awaitable<void> {
    co_await s.accept_initialize();
    // Takes the request without answering it, so it is still waiting when the output closes.
    co_await s.next();
    s.close_output();
  });
  std::string error;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.session->initialize();
    try {
      co_await h.session->list_resources();
    } catch (const McpError& e) {
      error = e.what();
    }
  });
  // The error names the waiting method and the closed output; a call left to run into its time
  // limit would report a timeout instead.
  EXPECT_EQ(error, "MCP server \"fake\" (resources/list): it closed its output");
}

}  // namespace
}  // namespace tavrel::mcp
