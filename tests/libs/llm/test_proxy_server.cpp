// The hosted-proxy model against a stand-in proxy, and the proxy-or-direct
// choice of MaybeProxyOpenAI.

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/llm/maybe_proxy_openai.h"
#include "libs/llm/model_settings.h"
#include "libs/llm/openai.h"
#include "libs/llm/proxy_server.h"
#include "libs/util/text/text.h"
#include "support/model_replies.h"
#include "support/run_async.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Collects what the model reports through its callbacks. They refer back to this object, so it
// must outlive the model's use of them; events are stored with their properties in the order they
// arrive.
struct Started {
  std::shared_ptr<ProxyServer> model;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, json::object>> events;
};

// Takes no server, because the model finds the proxy through TAVREL_PROXY_URL. Tests that send a
// request therefore set the variable before calling this.
awaitable<void> start(Started& s, const std::string& model_name = "gpt-4") {
  s.model = std::make_shared<ProxyServer>();
  s.model->model = model_name;
  StartOptions options;
  options.unique_id = "ide-1234";
  options.write_log = [&s](const std::string& text) { s.logs.push_back(text); };
  options.capture_event = [&s](const std::string& event, const json::object& properties) {
    s.events.emplace_back(event, properties);
  };
  co_await s.model->start(std::move(options));
}

}  // namespace

// The proxy answers with plain text, and the whole body is the completion. The user is identified
// by a header, so the id does not appear among the body's keys.
TEST(ProxyServer, CompleteSendsTheMessagesFirstAndTheUniqueId) {
  boost::asio::io_context io;
  auto server = answering(io, {reply(200, "The whole answer", "text/plain")});
  ScopedEnv url("TAVREL_PROXY_URL", server.url(""));
  Started s;
  std::string result;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s);
    result = co_await s.model->complete("hi", std::nullopt, {});
  });
  EXPECT_EQ(result, "The whole answer");
  const auto& request = server.requests().at(0);
  EXPECT_EQ(request.target, "/complete");
  EXPECT_NE(request.head.find("unique_id: ide-1234"), std::string::npos);
  auto body = body_of(request);
  // The keys match those of a direct OpenAI request, except that there is no "stream": the path
  // chosen says whether the reply is streamed.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "top_p",
                                                     "frequency_penalty", "presence_penalty", "model"}));
  EXPECT_EQ(s.logs, (std::vector<std::string>{"Prompt: \n\n<User>\nhi\n\n", "Completion: \n\nThe whole answer"}));
}

TEST(ProxyServer, StreamChatReadsWholeChunksOfDeltaLines) {
  // A chunk with two lines, a chunk larger than one read sent in several
  // writes, a chunk holding a line that is not JSON, then one more delta.
  const std::string big(200 * 1024, 'x');
  // The text is 204,800 bytes long and sits on a single line, so the line can be parsed only after
  // all of it has arrived.
  const std::string big_chunk_body = R"({"content": ")" + big + "\"}\n";
  std::string big_chunk = chunk(big_chunk_body);
  std::vector<std::string> pieces{chunked_head(), chunk("{\"role\": \"assistant\"}\n{\"content\": \"He\"}\n")};
  // Slices of 50,000 bytes cut the chunk into five writes that do not match its line or chunk
  // borders.
  for (std::size_t at = 0; at < big_chunk.size(); at += 50000) pieces.push_back(big_chunk.substr(at, 50000));
  // A line that fails to parse ends the work on its chunk: "ok" before it is kept, "skipped" after
  // it is lost, and the next chunk is read as usual.
  pieces.push_back(chunk("{\"content\": \"ok\"}\nnot json\n{\"content\": \"skipped\"}\n"));
  pieces.push_back(chunk("{\"content\": \"!\"}\n") + kLastChunk);

  boost::asio::io_context io;
  auto server = answering(io, pieces);
  ScopedEnv url("TAVREL_PROXY_URL", server.url(""));
  Started s;
  std::vector<ChatDelta> deltas;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s);
    auto stream = s.model->stream_chat(user_says("hi"), {});
    deltas = co_await drain(*stream);
  });
  // Five deltas remain: the role, "He", the big one, "ok" and "!".
  ASSERT_EQ(deltas.size(), 5u);
  EXPECT_EQ(deltas[0], (json::object{{"role", "assistant"}}));
  EXPECT_EQ(deltas[1], (json::object{{"content", "He"}}));
  EXPECT_EQ(deltas[2].at("content").as_string().size(), big.size());
  EXPECT_EQ(deltas[3], (json::object{{"content", "ok"}}));
  EXPECT_EQ(deltas[4], (json::object{{"content", "!"}}));
  EXPECT_EQ(server.requests().at(0).target, "/stream_chat");
  EXPECT_FALSE(body_of(server.requests().at(0)).contains("stream"));
  EXPECT_EQ(s.logs.back(), "Completion: \n\nHe" + big + "ok!");

  // The bad line is reported once as an event and does not throw, so the reader sees only a gap.
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].first, "proxy_server_parse_error");
  EXPECT_EQ(s.events[0].second.at("error_title"), "Proxy server stream_chat parsing failed");
  EXPECT_NE(s.events[0].second.at("error_message").as_string().find("syntax error"), std::string::npos);
}

// The text is 10 bytes long and is cut after bytes 3 and 9. The first piece ends with the first
// byte of "ï", and the second with two of the three bytes of "€".
TEST(ProxyServer, StreamCompleteJoinsACharacterSplitBetweenPieces) {
  const std::string text = "na\xC3\xAFve \xE2\x82\xAC";  // "naïve €"
  boost::asio::io_context io;
  // Cut inside "ï" and inside "€".
  auto server = answering(io, {chunked_head(200, "text/plain"), chunk(text.substr(0, 3)), chunk(text.substr(3, 6)),
                               chunk(text.substr(9)) + kLastChunk});
  ScopedEnv url("TAVREL_PROXY_URL", server.url(""));
  Started s;
  std::vector<std::string> texts;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s);
    auto stream = s.model->stream_complete("hi", std::nullopt, {});
    texts = co_await drain(*stream);
  });
  std::string joined;
  for (const auto& t : texts) joined += t;
  EXPECT_EQ(joined, text);
  // The joined text would be right even if broken characters were passed on, so each piece is
  // checked by itself: an unfinished character must be held back until its remaining bytes arrive.
  for (const auto& t : texts) EXPECT_TRUE(is_valid_utf8(t));
  EXPECT_EQ(s.logs.back(), "Completion: \n\n" + text);
}

// A body is passed on word for word, JSON and all, so the reason the proxy gives stays readable in
// the message. Only an empty body is replaced by a sentence with the status.
TEST(ProxyServer, FailuresCarryTheProxysWords) {
  const std::string limit = R"({"detail": "rate_limit_ip_middleware: free usage exhausted"})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string message;
  };
  const Case cases[] = {
      {"429 keeps its body", {reply(429, limit)}, limit},
      {"an error without a body names its status", {reply(502, "")}, "The proxy server replied 502 X"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto server = answering(io, c.pieces);
    ScopedEnv url("TAVREL_PROXY_URL", server.url(""));
    Started s;
    run_async(io, [&]() -> awaitable<void> {
      co_await start(s);
      auto stream = s.model->stream_chat(user_says("hi"), {});
      try {
        co_await drain(*stream);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const ProxyServerError& e) {
        EXPECT_EQ(e.what(), c.message) << c.name;
      }
    });
  }
}

// Starting without the variable is allowed. The error comes from the request, with a fixed text
// that tells the user what is missing.
TEST(ProxyServer, WithoutAProxyUrlRequestsFailAtOnceWithAClearMessage) {
  unsetenv("TAVREL_PROXY_URL");
  boost::asio::io_context io;
  Started s;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s);
    try {
      co_await s.model->complete("hi", std::nullopt, {});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kProxyNotConfigured);
    }
  });
}

// Unlike the OpenAI model, which turns this failure into its own APIConnectionError, the proxy
// model lets the HTTP client's error through.
TEST(ProxyServer, AnUnreachableProxyIsTheHttpClientsConnectionError) {
  ScopedEnv url("TAVREL_PROXY_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  boost::asio::io_context io;
  Started s;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s);
    auto stream = s.model->stream_chat(user_says("hi"), {});
    try {
      // Making the stream does not throw; the failed connection shows on the first read.
      co_await stream->next();
      ADD_FAILURE() << "no error";
    } catch (const http::ConnectError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to host", 0), 0u);
    }
  });
}

TEST(MaybeProxyOpenAI, ABlankKeyChoosesTheProxyAndAnyOtherOpenAI) {
  struct Case {
    std::optional<std::string> key;
    bool proxy;
  };
  // A key of nothing but spaces counts as blank, like an empty or missing one. No request is sent
  // here, so no proxy address is needed.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"   ", true}, Case{"sk-1", false}}) {
    boost::asio::io_context io;
    auto model = MaybeProxyOpenAI::build(Value::Object{{"model", "gpt-4"}, {"system_message", "Be brief"}});
    run_async(io, [&]() -> awaitable<void> {
      StartOptions options;
      options.api_key = c.key;
      options.unique_id = "id";
      co_await model->start(std::move(options));
    });
    // The checks below look inside the chosen model, so the test must stop here if start() did not
    // create one.
    ASSERT_TRUE(model->llm);
    EXPECT_EQ(model->llm->kind().name, c.proxy ? "ProxyServer" : "OpenAI") << c.key.value_or("<none>");
    // The outer model's settings have to reach the one it creates, or the system message would be
    // lost.
    EXPECT_EQ(model->llm->system_message, "Be brief");
    EXPECT_EQ(model->name(), "gpt-4");
    EXPECT_EQ(model->context_length(), 8192);
  }
}

TEST(MaybeProxyOpenAI, PassesTheChosenModelsStreamOnAndFailsBeforeStart) {
  boost::asio::io_context io;
  auto server = answering(io, {chunked_head(), chunk("{\"content\": \"a\"}\n"), chunk("{\"content\": \"b\"}\n") + kLastChunk});
  ScopedEnv url("TAVREL_PROXY_URL", server.url(""));
  auto model = MaybeProxyOpenAI::build(Value::Object{{"model", "gpt-3.5-turbo-0613"}});
  std::vector<ChatDelta> deltas;
  run_async(io, [&]() -> awaitable<void> {
    // Asking for a stream before start() succeeds, and the error waits for the first read, since
    // no model has been chosen yet.
    auto early = model->stream_chat(user_says("hi"), {});
    EXPECT_THROW(co_await early->next(), std::logic_error);
    StartOptions options;
    options.unique_id = "id";
    options.write_log = [](const std::string&) {};
    co_await model->start(std::move(options));
    auto stream = model->stream_chat(user_says("hi"), {});
    deltas = co_await drain(*stream);
  });
  EXPECT_EQ(deltas, (std::vector<ChatDelta>{{{"content", "a"}}, {{"content", "b"}}}));
  // The configured name travels through both models and reaches the proxy unchanged.
  EXPECT_EQ(body_of(server.requests().at(0))["model"], "gpt-3.5-turbo-0613");
}
