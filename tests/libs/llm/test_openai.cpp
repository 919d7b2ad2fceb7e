// The OpenAI model against a stand-in of OpenAI's API: the requests it sends,
// the streamed replies it reads, and the error kinds its failures become.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libs/llm/errors.h"
#include "libs/llm/openai.h"
#include "libs/util/tokens/count_tokens.h"
#include "support/model_replies.h"
#include "support/run_async.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The blank line is what ends a server-sent event, so an event without it would not be complete
// for the reader.
std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

// Wraps a delta in the envelope of a chat completion chunk. The argument is pasted in as it
// stands, so it must be valid JSON itself; "{}" gives a chunk whose delta is empty.
std::string delta_chunk(const std::string& delta_json) {
  return sse(R"({"id": "c1", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": )" + delta_json +
             R"(, "finish_reason": null}]})");
}

// Holds a model and what it logged. The log callback set in start() keeps a reference to this
// object, so it must stay in place for as long as the model may log.
struct Started {
  std::shared_ptr<OpenAI> model;
  std::vector<std::string> logs;
};

// An OpenAI model started against the stand-in's address.
awaitable<void> start(Started& s, const StandInServer& server, const std::string& model_name,
                      std::optional<std::string> key = "sk-test") {
  // The name and server settings are put on the model before start() runs, and the key goes in
  // through the options instead, as it is not a field of the record.
  s.model = std::make_shared<OpenAI>();
  s.model->model = model_name;
  auto info = std::make_shared<OpenAIServerInfo>();
  info->api_base = server.url("/v1");
  s.model->openai_server_info = info;
  StartOptions options;
  options.api_key = std::move(key);
  options.write_log = [&s](const std::string& text) { s.logs.push_back(text); };
  co_await s.model->start(std::move(options));
}

// A stand-in that streams the given chat deltas, each event in its own chunk.
StandInServer streaming_server(boost::asio::io_context& io, std::vector<std::string> events) {
  // The handler runs later, when a request arrives, so it holds its own copy of the events; a
  // reference to the parameter would dangle once this function returned.
  return StandInServer(io.get_executor(), [events](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
    std::vector<std::string> pieces{chunked_head()};
    for (const auto& e : events) pieces.push_back(chunk(e));
    pieces.push_back(chunk("data: [DONE]\n\n") + kLastChunk);
    co_await send_paced(s, pieces, std::chrono::milliseconds(1));
  });
}

}  // namespace

// Follows one streamed chat from the request body to the log. The role delta, the two text deltas
// and the empty one must all arrive unchanged and in order.
TEST(OpenAI, StreamChatSendsTheRequestAndYieldsTheDeltasAsSent) {
  boost::asio::io_context io;
  auto server = streaming_server(io, {delta_chunk(R"({"role": "assistant", "content": ""})"),
                                      delta_chunk(R"({"content": "Hel"})"), delta_chunk(R"({"content": "lo"})"),
                                      delta_chunk("{}")});
  Started s;
  std::vector<ChatDelta> deltas;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s, server, "gpt-4");
    auto stream = s.model->stream_chat(user_says("hi"), {{"temperature", 0.2}});
    deltas = co_await drain(*stream);
  });
  // The four scripted events give four deltas: the empty one counts, while the closing [DONE]
  // marks the end and is not passed on.
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0], (json::object{{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(deltas[2], (json::object{{"content", "lo"}}));
  EXPECT_EQ(deltas[3], json::object{});

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  // The key is the default one of start(), sent as a bearer token.
  EXPECT_NE(request.head.find("Authorization: Bearer sk-test"), std::string::npos);
  auto body = body_of(request);
  // Messages come first, then the arguments in their default order, then "stream". The caller's
  // temperature stays in its usual place instead of moving to the end.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "top_p",
                                                     "frequency_penalty", "presence_penalty", "model", "stream"}));
  EXPECT_EQ(body["model"], "gpt-4");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], (json::array{json::object{{"role", "user"}, {"content", "hi"}}}));
  // One entry is written for the prompt and one for the completion. The second joins the content
  // of all deltas: "" + "Hel" + "lo" gives "Hello".
  EXPECT_EQ(s.logs, (std::vector<std::string>{"Prompt: \n\n<User>\nhi\n\n", "Completion: \n\nHello"}));
}

// Both models are handed the same functions and get the same reply. Only the request differs: the
// argument is left out for gpt-4 and sent for gpt-3.5-turbo-0613.
TEST(OpenAI, FunctionsGoOnlyToThe0613Models) {
  struct Case {
    std::string model;
    bool sends_functions;
  };
  // Each round has its own io_context, server and model, so at(0) below is that round's only
  // request.
  for (const Case& c : {Case{"gpt-4", false}, Case{"gpt-3.5-turbo-0613", true}}) {
    boost::asio::io_context io;
    auto server = streaming_server(
        io, {delta_chunk(R"({"role": "assistant", "content": null, "function_call": {"name": "run", "arguments": ""}})"),
             delta_chunk(R"({"function_call": {"arguments": "{\"x\": 1}"}})")});
    Started s;
    std::vector<ChatDelta> deltas;
    json::array functions{json::object{{"name", "run"}, {"description", std::string(400, 'd')},
                                       {"parameters", json::object{{"type", "object"}}}}};
    run_async(io, [&]() -> awaitable<void> {
      co_await start(s, server, c.model);
      auto stream = s.model->stream_chat(user_says("go"), {{"functions", functions}});
      deltas = co_await drain(*stream);
    });
    auto body = body_of(server.requests().at(0));
    // The caller's argument is dropped without an error when the model does not take it.
    EXPECT_EQ(body.contains("functions"), c.sends_functions) << c.model;
    // A function call's delta with a null content is passed on whole and adds nothing to the log.
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_TRUE(deltas[0].at("content").is_null());
    EXPECT_EQ(deltas[0].at("function_call").at("name"), "run");
    EXPECT_EQ(s.logs.back(), "Completion: \n\n");
  }
}

// Completing on a chat model goes through the chat API without streaming. The long history shows
// which token budget is used when the prompt is fitted to the context.
TEST(OpenAI, CompleteOnAChatModelUsesTheCallersBudget) {
  boost::asio::io_context io;
  StandInServer server(io.get_executor(), [](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
    co_await StandInServer::send(
        s, reply(200, R"({"id": "x", "object": "chat.completion", "choices": [{"index": 0, "message": )"
                      R"({"role": "assistant", "content": "A title"}, "finish_reason": "stop"}]})"));
  });
  Started s;
  std::string result;
  // A history that only fits when the budget is the caller's 100 tokens, not the default 2048.
  std::string long_text;
  for (int i = 0; i < 7000; ++i) long_text += " hello";
  const auto tokens = count_tokens("gpt-4", long_text);
  // These bounds keep the test meaningful if the tokenizer's count shifts. The count must be above
  // 6044 (8192 - 2048 - 100), so that the default budget would leave too little room, and below
  // 7942 (8192 - 250), so that a budget of 100 leaves enough for the history, the prompt and some
  // overhead.
  ASSERT_GT(tokens, 8192 - 2048 - 100);
  ASSERT_LT(tokens, 8192 - 100 - 100 - 50);
  // The third argument differs from the long text, so the check on the sent message can tell
  // whether the full text went out or something shorter took its place.
  ChatMessages history{ChatMessage("user", long_text, "short")};
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s, server, "gpt-4");
    RequestArgs args{{"max_tokens", 100}};
    result = co_await s.model->complete("Name it", history, args);
  });
  EXPECT_EQ(result, "A title");
  auto body = body_of(server.requests().at(0));
  EXPECT_EQ(body["max_tokens"], 100);
  // The whole reply is wanted at once, so the key is absent rather than false.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["messages"].at(0).at("content").as_string(), long_text);  // nothing had to be summarised
  EXPECT_EQ(s.logs.back(), "Completion: \n\nA title");
}

// davinci-002 is not a chat model, so the prompt goes out as plain text under "prompt" and the
// reply is read from "text" in each choice instead of from a delta.
TEST(OpenAI, StreamCompleteOfAnotherModelUsesTheCompletionsApi) {
  boost::asio::io_context io;
  auto server = StandInServer(io.get_executor(), [](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
    // The last event, the [DONE] mark and the final chunk travel in one piece, so the reader must
    // split events by their blank lines and not by writes.
    std::vector<std::string> pieces{chunked_head(), chunk(sse(R"({"choices": [{"text": "def "}]})")),
                                    chunk(sse(R"({"choices": [{"text": "f():"}]})") + "data: [DONE]\n\n") + kLastChunk};
    co_await send_paced(s, pieces);
  });
  Started s;
  std::vector<std::string> texts;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s, server, "davinci-002");
    auto stream = s.model->stream_complete("# a function\n", std::nullopt, {});
    texts = co_await drain(*stream);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"def ", "f():"}));
  EXPECT_EQ(server.requests().at(0).target, "/v1/completions");
  EXPECT_EQ(body_of(server.requests().at(0))["prompt"], "# a function\n");
  // The log heading here has no space after the colon, unlike the "Prompt: " and "Completion: " of
  // the chat path.
  EXPECT_EQ(s.logs, (std::vector<std::string>{"Prompt:\n\n# a function\n", "Completion:\n\ndef f():"}));
}

// Runs one failing exchange for each case and checks the type of the exception that reaches the
// reader, along with its message, status or code where the case has one.
TEST(OpenAI, FailuresBecomeTheApisErrorKinds) {
  struct Case {
    const char* name;
    std::string answer;  // written raw; empty: never answers
    // Rethrows the failure and catches only the type it expects. Another type leaves the function
    // and is reported by the loop below; a type derived from the expected one also passes.
    std::function<void(const std::exception_ptr&)> check;
  };
  // Builds an error body in the API's shape. A null code becomes JSON null instead of a string.
  // The texts are inserted without escaping, so they must hold no double quotes or backslashes.
  auto error_body = [](const char* message, const char* type, const char* code) {
    return std::string(R"({"error": {"message": ")") + message + R"(", "type": ")" + type +
           R"(", "param": null, "code": )" + (code ? std::string("\"") + code + "\"" : "null") + "}}";
  };
  const std::string too_long =
      "This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.";
  const Case cases[] = {
      {"server error", reply(500, error_body("The server had an error", "server_error", nullptr)),
       [](auto e) {
         try { std::rethrow_exception(e); } catch (const APIError& x) {
           EXPECT_STREQ(x.what(), "The server had an error");
           EXPECT_EQ(x.http_status(), 500);
         }
       }},
      {"overloaded without a JSON body", reply(503, "Service Unavailable", "text/plain"),
       [](auto e) {
         // With no JSON to take a message from, the body text itself becomes the message.
         try { std::rethrow_exception(e); } catch (const APIError& x) { EXPECT_STREQ(x.what(), "Service Unavailable"); }
       }},
      {"rate limit", reply(429, error_body("Rate limit reached", "requests", "rate_limit_exceeded")),
       [](auto e) {
         try { std::rethrow_exception(e); } catch (const RateLimitError& x) { EXPECT_EQ(x.code(), "rate_limit_exceeded"); }
       }},
      {"context length", reply(400, error_body(too_long.c_str(), "invalid_request_error", "context_length_exceeded")),
       [&](auto e) {
         try { std::rethrow_exception(e); } catch (const InvalidRequestError& x) {
           // The flag separates this failure from the other invalid requests, which share its
           // type, so callers need not search the message.
           EXPECT_TRUE(x.context_length_exceeded());
           EXPECT_EQ(std::string(x.what()), too_long);
         }
       }},
      {"bad key", reply(401, error_body("Incorrect API key provided", "invalid_request_error", "invalid_api_key")),
       [](auto e) {
         // A refused key has the same exception type and the same error type in its body as an
         // overlong prompt; the flag and the status tell them apart.
         try { std::rethrow_exception(e); } catch (const InvalidRequestError& x) {
           EXPECT_FALSE(x.context_length_exceeded());
           EXPECT_EQ(x.http_status(), 401);
         }
       }},
      {"unknown model", reply(404, error_body("The model does not exist", "invalid_request_error", "model_not_found")),
       [](auto e) {
         try { std::rethrow_exception(e); } catch (const InvalidRequestError& x) { EXPECT_EQ(x.http_status(), 404); }
       }},
      {"body breaks off", chunked_head() + chunk(delta_chunk(R"({"content": "a"})")) + "40\r\ndata: {\"cho",
       [](auto e) {
         // Chunk sizes are hexadecimal, so 40 promises 64 bytes, but only the 11 bytes of a
         // cut-off event follow. One good delta has been sent by then, so the failure comes in the
         // middle of the stream.
         try { std::rethrow_exception(e); } catch (const PayloadError&) {}
       }},
      {"never answers", "",
       [](auto e) {
         try { std::rethrow_exception(e); } catch (const Timeout&) {}
       }},
      {"an error object in the stream", chunked_head() + chunk(sse(error_body("overloaded", "server_error", nullptr))),
       [](auto e) {
         // The response head has already gone out when this error arrives, so it can only be
         // recognised from the event's content, not from the status.
         try { std::rethrow_exception(e); } catch (const APIError& x) { EXPECT_STREQ(x.what(), "overloaded"); }
       }},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // The handler below takes its own copy of this text, so it does not depend on the case table.
    std::string answer = c.answer;
    StandInServer server(io.get_executor(), [answer](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
      if (answer.empty()) {
        // Holding the connection open without writing is what makes the client time out. Returning
        // at once would end the exchange and give a different failure.
        co_await StandInServer::pause(std::chrono::seconds(5));
        co_return;
      }
      co_await StandInServer::send(s, answer);
    });
    Started st;
    std::exception_ptr failure;
    run_async(io, [&]() -> awaitable<void> {
      co_await start(st, server, "gpt-4");
      // The limit applies to every case, but only the one that never answers is meant to reach it.
      auto stream = st.model->stream_chat(user_says("hi"), {{"request_timeout", 0.3}});
      // The try covers only the reading. The exception is kept and checked after the coroutine has
      // finished, while an error from start() would leave through run_async and fail the test
      // directly.
      try {
        co_await drain(*stream);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Without a stored failure there is nothing to rethrow, so the test stops here and the
    // remaining cases do not run.
    ASSERT_TRUE(failure) << c.name;
    // An exception of an unexpected type escapes from check(). Catching it here turns it into a
    // failure that names the case and lets the loop go on.
    try {
      c.check(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": wrong kind of error: " << e.what();
    }
  }
}

// Nothing listens on the port, so the connection itself is refused. This must be a different kind
// of error from a reply that reports a failure.
TEST(OpenAI, AnUnreachableHostIsAConnectionError) {
  boost::asio::io_context io;
  auto model = std::make_shared<OpenAI>();
  model->model = "gpt-4";
  auto info = std::make_shared<OpenAIServerInfo>();
  info->api_base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  model->openai_server_info = info;
  run_async(io, [&]() -> awaitable<void> {
    // Starting succeeds although the host cannot be reached; the failure belongs to the request
    // that follows.
    co_await model->start({});
    try {
      co_await model->complete("hi", std::nullopt, {});
      ADD_FAILURE() << "no error";
    } catch (const APIConnectionError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The port is
      // left out because it is chosen at run time.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to host 127.0.0.1:", 0), 0u) << e.what();
    }
  });
}

// The server never finishes its reply, so the only way it can see the end is the client closing
// the connection. That is how the test observes that close() gives up the response and does not
// just stop reading.
TEST(OpenAI, ClosingAStreamEarlyClosesItsResponse) {
  boost::asio::io_context io;
  bool peer_closed = false;
  StandInServer server(io.get_executor(), [&](StandInServer::Socket& s, const RecordedRequest&) -> awaitable<void> {
    std::string first = chunked_head() + chunk(delta_chunk(R"({"content": "a"})"));
    co_await StandInServer::send(s, first);
    // Keep sending until the client hangs up.
    for (int i = 0; i < 500; ++i) {
      // The buffer passed to async_write only points at the text, so the string must live until
      // the write has finished.
      const std::string more = chunk(delta_chunk(R"({"content": "b"})"));
      // as_tuple returns the error code as a value instead of throwing, so a hang-up is seen as ec
      // and can be recorded.
      auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(more),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec) {
        peer_closed = true;
        co_return;
      }
      // 500 rounds with a pause of 5 ms give the client about 2.5 seconds to hang up before the
      // handler stops by itself.
      co_await StandInServer::pause(std::chrono::milliseconds(5));
    }
  });
  Started s;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(s, server, "gpt-4");
    auto stream = s.model->stream_chat(user_says("hi"), {});
    auto first = co_await stream->next();
    EXPECT_EQ(first->at("content"), "a");
    // After close() the stream reports its end, even though the server is still sending.
    stream->close();
    EXPECT_FALSE(co_await stream->next());
    stream.reset();
    // The server notices the closed connection only on a later write, so the coroutine has to wait
    // and let its handler run before the flag is checked.
    co_await wait_until([&] { return peer_closed; });
  });
  EXPECT_TRUE(peer_closed);
  EXPECT_EQ(s.logs.size(), 1u);  // the prompt; a stream closed early logs no completion
}

// Two models run side by side in one io_context, each with its own server, key and name. Settings
// shared between them would show up as a request at the wrong server or with the wrong key.
TEST(OpenAI, TwoModelsKeepTheirOwnKeysAndEndpoints) {
  boost::asio::io_context io;
  auto a = streaming_server(io, {delta_chunk(R"({"content": "from a"})")});
  auto b = streaming_server(io, {delta_chunk(R"({"content": "from b"})")});
  Started first, second;
  std::vector<std::string> seen;
  run_async(io, [&]() -> awaitable<void> {
    co_await start(first, a, "gpt-4", "sk-a");
    co_await start(second, b, "gpt-3.5-turbo", "sk-b");
    // Both streams are open at the same time, read in turns.
    auto sa = first.model->stream_chat(user_says("x"), {});
    auto sb = second.model->stream_chat(user_says("y"), {});
    // Each stream is read once before either is finished, so both replies are in progress together
    // and neither may disturb the other.
    auto da = co_await sa->next();
    auto db = co_await sb->next();
    seen = {std::string(da->at("content").as_string()), std::string(db->at("content").as_string())};
    // Reading on to the end makes sure each stream stops after its own single delta.
    EXPECT_FALSE(co_await sa->next());
    EXPECT_FALSE(co_await sb->next());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"from a", "from b"}));
  EXPECT_NE(a.requests().at(0).head.find("Bearer sk-a"), std::string::npos);
  EXPECT_NE(b.requests().at(0).head.find("Bearer sk-b"), std::string::npos);
  EXPECT_EQ(body_of(b.requests().at(0))["model"], "gpt-3.5-turbo");
}

TEST(OpenAI, TheEnvironmentsKeyServesAModelStartedWithoutOne) {
  boost::asio::io_context io;
  auto server = streaming_server(io, {delta_chunk(R"({"content": "ok"})")});
  // The variable is set before the model starts and removed after the stream is drained, so it is
  // there whenever the model looks for a key.
  setenv("OPENAI_API_KEY", "sk-from-env", 1);
  Started s;
  run_async(io, [&]() -> awaitable<void> {
    // The missing key must be passed explicitly, because leaving the argument out would use the
    // helper's "sk-test".
    co_await start(s, server, "gpt-4", std::nullopt);
    auto stream = s.model->stream_chat(user_says("x"), {});
    co_await drain(*stream);
  });
  unsetenv("OPENAI_API_KEY");
  EXPECT_NE(server.requests().at(0).head.find("Bearer sk-from-env"), std::string::npos);
}

// With the azure type the deployment and API version move into the URL and the key into an
// "api-key" header, in place of the model-neutral path and the bearer token.
TEST(OpenAI, ServerSettingsChooseTheUrlAndTheEngine) {
  boost::asio::io_context io;
  auto server = streaming_server(io, {delta_chunk(R"({"content": "ok"})")});
  auto model = std::make_shared<OpenAI>();
  model->model = "gpt-4";
  auto info = std::make_shared<OpenAIServerInfo>();
  // The base ends in a slash, and the expected target shows that joining it to the path does not
  // double it.
  info->api_base = server.url("/");
  info->api_type = "azure";
  info->engine = "my deployment";
  info->api_version = "2023-05-15";
  model->openai_server_info = info;
  // The engine is offered among the default arguments, yet the checks below find it in the path
  // and not in the body, so it is taken out before sending.
  EXPECT_EQ(model->default_args()["engine"], "my deployment");
  run_async(io, [&]() -> awaitable<void> {
    StartOptions options;
    options.api_key = "azure-key";
    co_await model->start(std::move(options));
    auto stream = model->stream_chat(user_says("x"), {});
    co_await drain(*stream);
  });
  const auto& request = server.requests().at(0);
  // The space in the deployment's name has to be escaped as %20 to fit in the path.
  EXPECT_EQ(request.target, "/openai/deployments/my%20deployment/chat/completions?api-version=2023-05-15");
  EXPECT_NE(request.head.find("api-key: azure-key"), std::string::npos);
  EXPECT_FALSE(body_of(request).contains("engine"));

  // The arguments are worked out again on each call, so clearing the setting after a finished
  // request still takes effect.
  info->engine.reset();
  EXPECT_TRUE(model->default_args()["engine"].is_null());
}

// The lookup function throws for a name it does not know, while context_length() has to give an
// answer for every model and so falls back in steps.
TEST(OpenAI, ContextLengthsComeFromTheTableThenTheModelsOwnField) {
  EXPECT_EQ(max_tokens_for_model("gpt-3.5-turbo"), 4096);
  EXPECT_EQ(max_tokens_for_model("gpt-3.5-turbo-16k"), 16384);
  EXPECT_EQ(max_tokens_for_model("gpt-4"), 8192);
  EXPECT_EQ(max_tokens_for_model("gpt-4o"), 128000);
  EXPECT_TRUE(is_chat_model("gpt-4o-mini"));
  EXPECT_FALSE(is_chat_model("davinci-002"));
  EXPECT_THROW(max_tokens_for_model("gpt-unknown"), std::invalid_argument);

  struct Case {
    const char* model;
    std::optional<std::int64_t> own;
    std::int64_t expected;
  };
  // For gpt-4 the table's 8192 wins over the model's own 32000. An unlisted name uses its own
  // value, 32768, and without one it gets 4096.
  for (const Case& c : {Case{"gpt-4", 32000, 8192}, Case{"qwen2.5-coder:7b", 32768, 32768},
                        Case{"qwen2.5-coder:7b", std::nullopt, 4096}, Case{"gpt-unknown", std::nullopt, 4096}}) {
    auto model = OpenAI::build(Value::Object{{"model", c.model}});
    if (c.own) model->own_context_length = c.own;
    EXPECT_EQ(model->context_length(), c.expected) << c.model;
    EXPECT_EQ(model->context_length(), c.expected) << c.model << " (asked again, after its one warning)";
  }
  // In JSON the field is called "context_length", while the C++ member is own_context_length.
  auto from_json = OpenAI::build(Value::Object{{"model", "llama3"}, {"context_length", std::int64_t{8000}}});
  EXPECT_EQ(from_json->context_length(), 8000);
}

// Local servers (Ollama, llama.cpp, vLLM) take chat requests under their own
// model names and no key; OpenAI's own legacy models keep the completions API.
TEST(OpenAI, ALocalModelIsAskedUnderItsOwnNameWithoutAKey) {
  struct Case {
    const char* model;
    std::optional<std::int64_t> own;
    const char* target;
    const char* sent_model;
  };
  // The first two names are in no table and still go to the chat API, with or without a length of
  // their own. davinci-002 is known not to be a chat model, so it keeps the completions API.
  for (const Case& c : {Case{"qwen2.5-coder:7b", std::nullopt, "/v1/chat/completions", "qwen2.5-coder:7b"},
                        Case{"my-model", 16000, "/v1/chat/completions", "my-model"},
                        Case{"davinci-002", std::nullopt, "/v1/completions", "davinci-002"}}) {
    boost::asio::io_context io;
    auto server = StandInServer(io.get_executor(), [](StandInServer::Socket& s, const RecordedRequest& r) -> awaitable<void> {
      // The reply's shape follows the path asked for, so a request to the wrong endpoint still
      // gets a readable answer and is caught by the check on the target.
      const bool chat = r.target.ends_with("/chat/completions");
      std::string event = chat ? delta_chunk(R"({"content": "hi"})") : sse(R"({"choices": [{"text": "hi"}]})");
      std::vector<std::string> pieces{chunked_head(), chunk(event + "data: [DONE]\n\n") + kLastChunk};
      co_await send_paced(s, pieces);
    });
    Started s;
    std::vector<std::string> texts;
    run_async(io, [&]() -> awaitable<void> {
      // The check for a missing Authorization header needs OPENAI_API_KEY to be unset, since a
      // model started without a key takes it from there.
      co_await start(s, server, c.model, std::nullopt);
      s.model->own_context_length = c.own;
      // The same call serves all three cases: for a chat model the prompt is sent as a chat
      // request and the deltas' content comes back as plain text.
      auto stream = s.model->stream_complete("hello", std::nullopt, {});
      texts = co_await drain(*stream);
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"hi"})) << c.model;
    const auto& request = server.requests().at(0);
    EXPECT_EQ(request.target, c.target) << c.model;
    EXPECT_EQ(body_of(request)["model"], c.sent_model) << c.model;
    EXPECT_EQ(request.head.find("Authorization"), std::string::npos) << c.model;
  }
}

// The key reaches the model through start() only. Writing the record out afterwards must not show
// it, so saved settings do not carry it.
TEST(OpenAI, TheKeyIsNeverPartOfTheRecord) {
  boost::asio::io_context io;
  auto model = OpenAI::build(Value::Object{{"model", "gpt-4"}});
  run_async(io, [&]() -> awaitable<void> {
    StartOptions options;
    options.api_key = "sk-secret";
    co_await model->start(std::move(options));
  });
  EXPECT_EQ(model->to_json_text().find("sk-secret"), std::string::npos);
  // The field holds the name of the variable the key is known by, not the key.
  EXPECT_EQ(model->requires_api_key, "OPENAI_API_KEY");
  EXPECT_TRUE(model->requires_write_log);
  EXPECT_FALSE(model->requires_unique_id);
}
