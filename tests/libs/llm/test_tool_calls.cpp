// Tool calls through the models' one request path: the pieces of a streamed
// reply joined into calls, and the tool turns of a conversation sent in
// OpenAI's shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "libs/llm/errors.h"
#include "libs/llm/openai.h"
#include "libs/llm/tool_call_assembly.h"
#include "libs/util/tokens/count_tokens.h"
#include "support/model_replies.h"
#include "support/run_async.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

ChatDelta delta(const char* text) { return json::parse(text).as_object(); }

std::string sse_chunk(const std::string& delta_json, const char* finish = "null") {
  return "data: {\"id\": \"c1\", \"object\": \"chat.completion.chunk\", \"choices\": [{\"index\": 0, \"delta\": " +
         delta_json + ", \"finish_reason\": " + finish + "}]}\n\n";
}

}  // namespace

TEST(ToolCallAssembler, JoinsFragmentsAndParallelCallsByIndex) {
  struct Case {
    const char* what;
    std::vector<const char*> deltas;
    std::vector<ToolCall> expected;
  };
  const std::vector<Case> cases = {
      {"one call, arguments in fragments",
       {R"({"role": "assistant", "content": null, "tool_calls": [{"index": 0, "id": "call_a", "type": "function",
            "function": {"name": "read_file", "arguments": ""}}]})",
        R"({"tool_calls": [{"index": 0, "function": {"arguments": "{\"pa"}}]})",
        R"({"tool_calls": [{"index": 0, "function": {"arguments": "th\": \"a.py\"}"}}]})"},
       {{"call_a", "read_file", R"({"path": "a.py"})"}}},
      {"two calls interleaved, the later index first",
       {R"({"tool_calls": [{"index": 1, "id": "call_b", "function": {"name": "search", "arguments": "{\"q"}}]})",
        R"({"tool_calls": [{"index": 0, "id": "call_a", "function": {"name": "list_files", "arguments": "{}"}}]})",
        R"({"tool_calls": [{"index": 1, "function": {"arguments": "uery\": \"x\"}"}}]})"},
       {{"call_a", "list_files", "{}"}, {"call_b", "search", R"({"query": "x"})"}}},
      {"pieces without index continue the last call; a call without id gets one",
       {R"({"tool_calls": [{"function": {"name": "list_files", "arguments": "{"}}]})",
        R"({"tool_calls": [{"function": {"arguments": "}"}}]})"},
       {{"call_0", "list_files", "{}"}}},
  };
  for (const Case& c : cases) {
    ToolCallAssembler assembler;
    for (const char* d : c.deltas) EXPECT_TRUE(assembler.add(delta(d))) << c.what;
    EXPECT_EQ(assembler.calls(), c.expected) << c.what;
  }
  ToolCallAssembler text_only;
  EXPECT_FALSE(text_only.add(delta(R"({"content": "Hi", "tool_calls": null})")));
  EXPECT_FALSE(text_only.add(delta(R"({"finish_reason": "stop"})")));
  EXPECT_TRUE(text_only.empty());
  EXPECT_EQ(text_only.finish_reason(), "stop");
}

TEST(ToolCallAssembler, RefusesMalformedAndUnboundedReplies) {
  ToolCallAssembler not_a_list;
  EXPECT_THROW(not_a_list.add(delta(R"({"tool_calls": {"index": 0}})")), APIError);
  ToolCallAssembler not_an_object;
  EXPECT_THROW(not_an_object.add(delta(R"({"tool_calls": [3]})")), APIError);
  ToolCallAssembler many;
  for (std::size_t i = 0; i < ToolCallAssembler::kMaxCalls; ++i)
    many.add(json::object{{"tool_calls", json::array{json::object{{"index", i}}}}});
  EXPECT_THROW(many.add(json::object{{"tool_calls", json::array{json::object{{"index", 1000}}}}}), APIError);
  ToolCallAssembler endless;
  const std::string megabyte(1024 * 1024, 'x');
  auto piece = json::object{
      {"tool_calls", json::array{json::object{{"index", 0}, {"function", json::object{{"arguments", megabyte}}}}}}};
  for (int i = 0; i < 4; ++i) endless.add(piece);
  EXPECT_THROW(endless.add(piece), APIError);
  ToolCallAssembler long_name;
  auto name_piece = json::object{
      {"tool_calls", json::array{json::object{{"index", 0}, {"function", json::object{{"name", std::string(200, 'n')}}}}}}};
  long_name.add(name_piece);
  EXPECT_THROW(long_name.add(name_piece), APIError);
}

TEST(ToolCallTurns, CompileIntoOpenAIsShapes) {
  ChatMessage call("assistant", std::nullopt, "Called read_file");
  call._tool_calls = {{"call_a", "read_file", R"({"path": "a.py"})"}, {"call_b", "search", "{}"}};
  ChatMessage result("tool", "1\tprint()", "read_file: 1 line");
  result._tool_call_id = "call_a";
  for (bool with_functions : {false, true}) {
    EXPECT_EQ(call.to_dict(with_functions),
              (json::object{{"role", "assistant"},
                            {"content", nullptr},
                            {"tool_calls", json::array{json::object{{"id", "call_a"},
                                                                    {"type", "function"},
                                                                    {"function", {{"name", "read_file"},
                                                                                  {"arguments", R"({"path": "a.py"})"}}}},
                                                       json::object{{"id", "call_b"},
                                                                    {"type", "function"},
                                                                    {"function", {{"name", "search"},
                                                                                  {"arguments", "{}"}}}}}}}));
    EXPECT_EQ(result.to_dict(with_functions),
              (json::object{{"role", "tool"}, {"content", "1\tprint()"}, {"tool_call_id", "call_a"}}));
  }
  // A plain message is as before.
  EXPECT_EQ(ChatMessage("user", "hi", "hi").to_dict(false), (json::object{{"role", "user"}, {"content", "hi"}}));
}

TEST(OpenAI, ToolsGoInTheRequestAndToolCallsComeBackWithTheirFinishReason) {
  boost::asio::io_context io;
  StandInServer server(io.get_executor(), [](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
    std::vector<std::string> pieces{chunked_head()};
    pieces.push_back(chunk(sse_chunk(R"({"role": "assistant", "content": null, "tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {"name": "read_file", "arguments": ""}}]})")));
    pieces.push_back(chunk(sse_chunk(R"({"tool_calls": [{"index": 0, "function": {"arguments": "{\"path\":"}}]})")));
    pieces.push_back(chunk(sse_chunk(R"({"tool_calls": [{"index": 0, "function": {"arguments": " \"a.py\"}"}}]})")));
    pieces.push_back(chunk(sse_chunk("{}", "\"tool_calls\"")));
    pieces.push_back(chunk("data: [DONE]\n\n") + kLastChunk);
    co_await send_paced(s, pieces, std::chrono::milliseconds(1));
  });
  auto model = std::make_shared<OpenAI>();
  model->model = "gpt-4o";
  auto info = std::make_shared<OpenAIServerInfo>();
  info->api_base = server.url("/v1");
  model->openai_server_info = info;
  std::vector<std::string> logs;
  ChatMessages history = user_says("read a.py");
  ChatMessage earlier("assistant", std::nullopt, "Called list_files");
  earlier._tool_calls = {{"call_0", "list_files", "{}"}};
  ChatMessage listed("tool", "a.py", "a.py");
  listed._tool_call_id = "call_0";
  history.push_back(earlier);
  history.push_back(listed);
  json::array tools{json::object{
      {"type", "function"},
      {"function", {{"name", "read_file"}, {"description", "Reads"}, {"parameters", {{"type", "object"}}}}}}};
  ToolCallAssembler assembler;
  run_async(io, [&]() -> awaitable<void> {
    StartOptions options;
    options.api_key = "sk-test";
    options.write_log = [&logs](const std::string& text) { logs.push_back(text); };
    co_await model->start(std::move(options));
    auto stream = model->stream_chat(history, {{"tools", tools}});
    for (const ChatDelta& d : co_await drain(*stream)) assembler.add(d);
  });
  EXPECT_EQ(assembler.calls(), (std::vector<ToolCall>{{"call_1", "read_file", R"({"path": "a.py"})"}}));
  EXPECT_EQ(assembler.finish_reason(), "tool_calls");
  auto body = body_of(server.requests().at(0));
  EXPECT_EQ(body.at("tools"), tools);
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].at("tool_calls").at(0).at("id"), "call_0");
  EXPECT_EQ(messages[2], (json::object{{"role", "tool"}, {"content", "a.py"}, {"tool_call_id", "call_0"}}));
  EXPECT_EQ(logs.back(), "Completion: \n\n\n[tool call] read_file {\"path\": \"a.py\"}");
}

TEST(ToolCallTurns, ALongRunFitsItsWindowOlderResultsTrimmedFirst) {
  // A run of twelve calls, each result about 1,500 tokens, in windows of
  // 8,192 (the older results give way to their trimmed summaries) and 4,096
  // (the oldest turns go as well): the newest result stays whole, and no
  // result is sent without the call it answers.
  ChatMessages run{ChatMessage("user", "Fix it", "Fix it")};
  std::string long_result;
  for (int w = 0; w < 700; ++w) long_result += "line" + std::to_string(w) + " ";  // about 1,500 tokens
  for (int i = 0; i < 12; ++i) {
    const std::string id = "call_" + std::to_string(i);
    ChatMessage call("assistant", std::nullopt, "Called read_file");
    call._tool_calls = {{id, "read_file", "{}"}};
    ChatMessage result("tool", long_result + " " + std::to_string(i), "head of result " + std::to_string(i));
    result._tool_call_id = id;
    run.push_back(call);
    run.push_back(result);
  }
  for (const std::int64_t window : {8192, 4096}) {
  auto messages = compile_chat_messages("gpt-4", &run, window, 1024);
  std::int64_t tokens = 0;
  std::vector<std::string> calls_seen;
  bool whole_newest = false;
  for (const auto& m : messages) {
    tokens += count_tokens("gpt-4", std::string_view(m.at("content").is_string() ? m.at("content").as_string() : ""));
    if (auto* calls = m.if_contains("tool_calls"))
      for (const auto& c : calls->as_array()) calls_seen.emplace_back(c.at("id").as_string());
    if (auto* id = m.if_contains("tool_call_id")) {
      EXPECT_NE(std::find(calls_seen.begin(), calls_seen.end(), std::string(id->as_string())), calls_seen.end())
          << "a result without its call: " << id->as_string();
      if (id->as_string() == "call_11") whole_newest = m.at("content").as_string().size() > long_result.size();
    }
  }
  EXPECT_LE(tokens + 1024, window);
  EXPECT_TRUE(whole_newest) << window;
  EXPECT_EQ(messages.back().at("tool_call_id"), "call_11");
  }
}
