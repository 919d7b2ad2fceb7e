// The local GGML model against a stand-in completion server.

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/llm/ggml.h"
#include "libs/llm/request_stream.h"
#include "libs/util/tokens/count_tokens.h"
#include "support/model_replies.h"
#include "support/run_async.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Builds one server-sent event, ended by a blank line. The content is pasted into the JSON
// unescaped, so it must hold no quotes, backslashes or control characters.
std::string event(const std::string& content) {
  return R"(data: {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"content": ")" + content +
         "\"}, \"finish_reason\": null}]}\r\n\r\n";
}

}  // namespace

TEST(GGML, StreamChatSkipsKeepAlivesAndDoneAndReadsWholeChunks) {
  // With 102400 bytes of text plus its framing, the event goes out as two pieces of 40000 bytes
  // and a rest, so the reader must put the chunk together before parsing it.
  const std::string big(100 * 1024, 'y');
  std::string big_chunk = chunk(event(big));
  // The ping line starts with a colon, which marks a comment in an event stream, so it must give
  // no delta. The chunk after it packs two events together, and both must come out.
  std::vector<std::string> pieces{chunked_head(), chunk(": ping - 2023-08-01 10:00:00.000000\r\n\r\n"),
                                  chunk(event("one") + event("two"))};
  for (std::size_t at = 0; at < big_chunk.size(); at += 40000) pieces.push_back(big_chunk.substr(at, 40000));
  pieces.push_back(chunk("data: [DONE]\r\n\r\n") + kLastChunk);

  boost::asio::io_context io;
  auto server = answering(io, pieces);
  // The address comes from the running server, so the variable is set after the server is up and
  // before the model starts.
  ScopedEnv url("TAVREL_LOCAL_MODEL_URL", server.url(""));
  auto model = std::make_shared<GGML>();
  std::vector<ChatDelta> deltas;
  run_async(io, [&]() -> awaitable<void> {
    co_await model->start({});
    auto stream = model->stream_chat(user_says("hi"), {});
    deltas = co_await drain(*stream);
  });
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0], (json::object{{"content", "one"}}));
  EXPECT_EQ(deltas[1], (json::object{{"content", "two"}}));
  EXPECT_EQ(deltas[2].at("content").as_string().size(), big.size());

  const auto& request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/chat/completions");
  auto body = body_of(request);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "top_p",
                                                     "frequency_penalty", "presence_penalty", "model", "stream"}));
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["model"], "ggml");
  EXPECT_EQ(body["stream"], true);
}

TEST(GGML, HistoryIsShrunkToTheWindowMinusTheBudget) {
  boost::asio::io_context io;
  auto server = answering(io, {chunked_head(), chunk("data: [DONE]\n\n") + kLastChunk});
  ScopedEnv url("TAVREL_LOCAL_MODEL_URL", server.url(""));
  auto model = std::make_shared<GGML>();
  ChatMessages history;
  for (int i = 0; i < 8; ++i) {
    std::string text;
    // Eight messages of 200 words make 1600 words, well over the 2048 - 1024 - 100 = 924 tokens
    // that the check below leaves for the history.
    for (int w = 0; w < 200; ++w) text += " word" + std::to_string(i);
    history.emplace_back(i % 2 ? "assistant" : "user", text, "summary " + std::to_string(i));
  }
  run_async(io, [&]() -> awaitable<void> {
    co_await model->start({});
    auto stream = model->stream_chat(history, {});
    co_await drain(*stream);
  });
  auto messages = body_of(server.requests().at(0))["messages"].as_array();
  std::int64_t total = 0;
  // Counts four tokens per message on top of its text.
  for (const auto& m : messages) total += count_tokens("ggml", std::string(m.at("content").as_string())) + 4;
  EXPECT_LE(total, 2048 - 1024 - 100);
  EXPECT_LT(messages.size(), history.size());
  // The newest message has to arrive unshortened, whatever is dropped or cut before it.
  EXPECT_EQ(messages.back().at("content").as_string(), *history.back().content);
}

TEST(GGML, UnreadableEventsAndErrorRepliesFail) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string message_part;
  };
  // The first two errors quote the event's raw bytes in escaped form: a newline shows as a
  // backslash and an n, the byte 0xFF as the four characters \xff. The third is an HTTP error,
  // whose status and body must both appear.
  const Case cases[] = {
      {"not JSON", {chunked_head(), chunk("data: {oops\n\n") + kLastChunk}, "b'data: {oops\\n\\n'"},
      {"not UTF-8", {chunked_head(), chunk("data: \xff\n\n") + kLastChunk}, "\\xff"},
      {"an error reply", {reply(500, "model not loaded", "text/plain")}, "replied 500 X: model not loaded"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto server = answering(io, c.pieces);
    ScopedEnv url("TAVREL_LOCAL_MODEL_URL", server.url(""));
    auto model = std::make_shared<GGML>();
    run_async(io, [&]() -> awaitable<void> {
      co_await model->start({});
      auto stream = model->stream_chat(user_says("hi"), {});
      try {
        // The failure is expected while the stream is read, so draining sits inside the try and
        // making the stream does not.
        co_await drain(*stream);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
      }
    });
  }
}

TEST(GGML, CompletionsGiveTheBodyAsText) {
  boost::asio::io_context io;
  const std::string text = "caf\xC3\xA9 ok";
  // The cut after four bytes splits the two-byte character C3 A9, so the first chunk ends in a
  // lone C3. The stream has to hold that byte back: it gives "caf" first, then the whole character
  // with " ok".
  auto server = answering(io, {chunked_head(200, "text/plain"), chunk(text.substr(0, 4)), chunk(text.substr(4)) + kLastChunk});
  ScopedEnv url("TAVREL_LOCAL_MODEL_URL", server.url(""));
  auto model = std::make_shared<GGML>();
  std::vector<std::string> texts;
  run_async(io, [&]() -> awaitable<void> {
    co_await model->start({});
    auto stream = model->stream_complete("hi", std::nullopt, {});
    texts = co_await drain(*stream);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"caf", "\xC3\xA9 ok"}));
  auto body = body_of(server.requests().at(0));
  EXPECT_EQ(server.requests().at(0).target, "/v1/completions");
  EXPECT_EQ(body["stream"], true);

  boost::asio::io_context io2;
  auto whole = answering(io2, {reply(200, R"({"choices": [{"text": "x"}]})")});
  ScopedEnv url2("TAVREL_LOCAL_MODEL_URL", whole.url(""));
  std::string result;
  run_async(io2, [&]() -> awaitable<void> {
    // The same model object is started again and reaches the second server, so the address is not
    // fixed when the model is built.
    co_await model->start({});
    result = co_await model->complete("hi", std::nullopt, {});
  });
  EXPECT_EQ(result, R"({"choices": [{"text": "x"}]})");
  // A completion fetched as a whole leaves the key out altogether rather than sending false.
  EXPECT_FALSE(body_of(whole.requests().at(0)).contains("stream"));
}

TEST(GGML, AServerThatDoesNotListenIsAConnectionError) {
  ScopedEnv url("TAVREL_LOCAL_MODEL_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  boost::asio::io_context io;
  auto model = std::make_shared<GGML>();
  run_async(io, [&]() -> awaitable<void> {
    co_await model->start({});
    try {
      co_await model->complete("hi", std::nullopt, {});
      ADD_FAILURE() << "no error";
    } catch (const http::ConnectError& e) {
      // rfind with position 0 can match just at the start, so the message must begin with these
      // words.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to host", 0), 0u);
    }
  });
}
