// The model interface, exercised through the scripted model the engine's tests use.
#include <gtest/gtest.h>

#include "libs/llm/llm.h"
#include "plugins/kind_catalogue.h"
#include "libs/util/tokens/count_tokens.h"
#include "support/run_async.h"
#include "support/scripted_llm.h"

namespace tavrel {
namespace {

using boost::asio::awaitable;
using tavrel::testing::run_async;

// A model that supplies only what every model must.
class BareModel : public RecordBase<BareModel, LLM> {
 public:
  TAVREL_KIND(BareModel)
  std::string name() const override { return "bare"; }
  std::int64_t context_length() const override { return 10; }
};

// Replays its pieces, then ends or fails.
template <class Piece>
class Replay final : public Stream<Piece> {
 public:
  Replay(std::vector<Piece> pieces, bool fails) : pieces_(std::move(pieces)), fails_(fails) {}
  awaitable<std::optional<Piece>> next() override {
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    if (fails_) throw std::runtime_error("connection reset");
    co_return std::nullopt;
  }
  void close() override {
    next_ = pieces_.size();
    fails_ = false;
  }

 private:
  std::vector<Piece> pieces_;
  bool fails_;
  std::size_t next_ = 0;
};

// A back-end's transport that records what the base prepared.
struct RecordingTransport : ModelTransport {
  std::vector<ModelRequest> sent;
  bool fails = false;
  awaitable<std::string> complete(ModelRequest request) override {
    sent.push_back(std::move(request));
    co_return "A title";
  }
  TextStreamPtr stream_complete(ModelRequest request) override {
    sent.push_back(std::move(request));
    return std::make_unique<Replay<std::string>>(std::vector<std::string>{"Hel", "lo"}, fails);
  }
  ChatStreamPtr stream_chat(ModelRequest request) override {
    sent.push_back(std::move(request));
    std::vector<ChatDelta> deltas{{{"role", "assistant"}, {"content", nullptr}},
                                  {{"content", "Hel"}},
                                  {{"function_call", boost::json::object{{"name", "ru"}}}},
                                  {{"content", "lo"}}};
    return std::make_unique<Replay<ChatDelta>>(std::move(deltas), fails);
  }
};

class TransportModel : public RecordBase<TransportModel, LLM> {
 public:
  TAVREL_KIND(TransportModel)
  std::shared_ptr<RecordingTransport> sender;  // null: not started
  std::string name() const override { return "gpt-4"; }
  std::int64_t context_length() const override { return 8192; }

 protected:
  std::shared_ptr<ModelTransport> transport() const override {
    if (!sender) throw std::logic_error("used before it was started");
    return sender;
  }
};

}  // namespace
TAVREL_DEFINE_KIND(BareModel, "tests")
TAVREL_DEFINE_KIND(TransportModel, "tests")
namespace {

TEST(LLM, AbstractKindWithDeclaredFields) {
  EXPECT_TRUE(LLM::kind_info().is_abstract());
  EXPECT_THROW(LLM::kind_info().build(Value::Object{}), ValidationError);
  auto m = BareModel::build(Value::Object{{"requires_api_key", "OPENAI_API_KEY"}, {"system_message", "Be {{x}}"}});
  EXPECT_EQ(m->to_json_text(),
            R"({"requires_api_key": "OPENAI_API_KEY", "requires_unique_id": false, "requires_write_log": false, )"
            R"("system_message": "Be {{x}}"})");
  EXPECT_TRUE(make_kind_registry().find("LLM"));
}

// BareModel overrides only name() and context_length(), so each call here lands in LLM's own
// version. The first three throw from the call itself. complete() and start() are awaited, so
// their error has to travel through the coroutine and out of run_async.
TEST(LLM, BaseOperationsAreNotImplemented) {
  auto m = std::make_shared<BareModel>();
  EXPECT_THROW(m->stream_chat(std::nullopt, {}), NotImplementedError);
  EXPECT_THROW(m->stream_complete("p", std::nullopt, {}), NotImplementedError);
  EXPECT_THROW(m->count_tokens("x"), NotImplementedError);
  EXPECT_THROW(run_async([&]() -> awaitable<void> { co_await m->complete("p", std::nullopt, {}); }),
               NotImplementedError);
  EXPECT_THROW(run_async([&]() -> awaitable<void> { co_await m->start({}); }), NotImplementedError);
}

// What every back-end gets from the base: the prepared request, the prompt
// and the completion in the step log (once the reply has ended), and
// failures reaching the consumer from the stream.
TEST(LLM, TheBasePreparesLogsAndWrapsEveryRequest) {
  struct Case {
    const char* name;
    bool chat;
    bool fails;
    bool close_early;
    const char* logged_completion;  // null: none logged
  } cases[] = {
      {"chat read to the end", true, false, false, "Completion: \n\nHello"},
      {"text read to the end", false, false, false, "Completion: \n\nHello"},
      {"chat closed after one piece", true, false, true, nullptr},
      {"text failing after its pieces", false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<TransportModel>();
    model->sender = std::make_shared<RecordingTransport>();
    model->sender->fails = c.fails;
    std::vector<std::string> logs;
    model->sender->write_log = [&logs](const std::string& text) { logs.push_back(text); };
    const RequestArgs args{{"temperature", 0.2}, {"functions", boost::json::array{}}};
    run_async([&]() -> awaitable<void> {
      ChatMessages history{ChatMessage("user", std::string("hi"), "hi")};
      if (c.chat) {
        auto stream = model->stream_chat(history, args);
        while (co_await stream->next()) {
          if (c.close_early) stream->close();
        }
      } else {
        auto stream = model->stream_complete("more", history, args);
        bool failed = false;
        try {
          while (co_await stream->next()) {
          }
        } catch (const std::runtime_error&) {
          failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.name;
      }
    });
    ASSERT_EQ(model->sender->sent.size(), 1u) << c.name;
    const ModelRequest& sent = model->sender->sent[0];
    EXPECT_EQ(sent.args.at("temperature").as_double(), 0.2) << c.name;
    EXPECT_EQ(sent.model, "gpt-4") << c.name;
    EXPECT_TRUE(sent.with_functions) << c.name;
    EXPECT_EQ(sent.messages.size(), c.chat ? 1u : 2u) << c.name;
    EXPECT_EQ(sent.body().begin()->key(), "messages") << c.name;
    ASSERT_FALSE(logs.empty()) << c.name;
    EXPECT_EQ(logs[0].rfind("Prompt: \n\n", 0), 0u) << c.name;
    EXPECT_EQ(logs.size(), c.logged_completion ? 2u : 1u) << c.name;
    if (c.logged_completion && logs.size() == 2) {
      EXPECT_EQ(logs[1], c.logged_completion) << c.name;
    }
  }

  // A completion counts no function schemas; its reply is logged too.
  auto model = std::make_shared<TransportModel>();
  model->sender = std::make_shared<RecordingTransport>();
  std::vector<std::string> logs;
  model->sender->write_log = [&logs](const std::string& text) { logs.push_back(text); };
  std::string title;
  const RequestArgs with_functions{{"functions", boost::json::array()}};
  run_async([&]() -> awaitable<void> { title = co_await model->complete("Title?", std::nullopt, with_functions); });
  EXPECT_EQ(title, "A title");
  ASSERT_EQ(model->sender->sent.size(), 1u);
  EXPECT_FALSE(model->sender->sent[0].with_functions);
  EXPECT_EQ(logs, (std::vector<std::string>{"Prompt: \n\n" + format_chat_messages(model->sender->sent[0].messages),
                                            "Completion: \n\nA title"}));

  // Used before its start: the stream fails when read, the completion when awaited.
  auto unstarted = std::make_shared<TransportModel>();
  run_async([&]() -> awaitable<void> {
    auto stream = unstarted->stream_chat(std::nullopt, {});
    EXPECT_THROW(co_await stream->next(), std::logic_error);
    EXPECT_THROW(co_await unstarted->complete("p", std::nullopt, {}), std::logic_error);
  });
}

TEST(LLM, CallerArgumentsOverrideDefaults) {
  BareModel m;
  RequestArgs d = m.default_args();
  EXPECT_EQ(d.at("model").as_string(), "bare");
  EXPECT_EQ(d.at("max_tokens").as_int64(), DEFAULT_MAX_TOKENS);

  // Two keys replace defaults and one is new. The 0.0 shows that a zero counts as a given value
  // and does not fall back to the default.
  RequestArgs a = m.request_args({{"max_tokens", 100}, {"functions", boost::json::array{}}, {"temperature", 0.0}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.emplace_back(k);
  // The order is part of the check: overridden keys keep their default place, and "functions",
  // which has no default, goes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "temperature", "top_p", "frequency_penalty",
                                             "presence_penalty", "model", "functions"}));
  EXPECT_EQ(a.at("max_tokens").as_int64(), 100);
  EXPECT_EQ(a.at("temperature").as_double(), 0.0);
  // Each call gets a fresh mapping.
  EXPECT_EQ(m.default_args().at("max_tokens").as_int64(), DEFAULT_MAX_TOKENS);
}

TEST(ScriptedLLM, ReplaysDeltasAndRecordsRequests) {
  auto llm = std::make_shared<ScriptedLLM>();
  // The text is split around a function call, and the first delta has a null content, so a reader
  // must join "Hel" and "lo" while skipping both.
  llm->script_chat({{{"role", "assistant"}, {"content", nullptr}},
                    {{"content", "Hel"}},
                    {{"function_call", boost::json::object{{"name", "ru"}}}},
                    {{"content", "lo"}}});
  llm->script_completion("A title");
  run_async([&]() -> awaitable<void> {
    ChatMessages history{ChatMessage("user", std::string("hi"), "hi")};
    auto stream = llm->stream_chat(history, {{"temperature", 0.2}});
    std::string text, fn;
    while (auto d = co_await stream->next()) {
      // if_contains also finds a key whose value is null, as in the first delta, so is_string()
      // must hold before get_string() is called.
      if (auto* c = d->if_contains("content"); c && c->is_string()) text += c->get_string();
      if (auto* f = d->if_contains("function_call")) fn += f->at("name").as_string();
    }
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(fn, "ru");
    EXPECT_EQ(co_await llm->complete("Title?", std::nullopt, {}), "A title");
  });
  // Requests are kept in call order: the chat stream is entry 0 and the completion entry 1.
  ASSERT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(llm->requests()[0].operation, "stream_chat");
  EXPECT_EQ(llm->requests()[0].args.at("temperature").as_double(), 0.2);
  // The caller passed only a temperature, so the model name was filled in by the scripted model.
  EXPECT_EQ(llm->requests()[0].args.at("model").as_string(), "gpt-4");
  EXPECT_EQ(llm->requests()[0].messages->at(0).content, "hi");
  EXPECT_EQ(llm->requests()[1].prompt, "Title?");
  EXPECT_EQ(llm->open_streams(), 0);
}

TEST(ScriptedLLM, ClosingEarlyReleasesTheStream) {
  auto llm = std::make_shared<ScriptedLLM>();
  for (int i = 0; i < 3; ++i) llm->script_chat({{{"content", "a"}}, {{"content", "b"}}});
  run_async([&]() -> awaitable<void> {
    auto closed = llm->stream_chat(std::nullopt, {});
    EXPECT_TRUE(co_await closed->next());
    // The second close() must do no harm. After it next() reports the end, although the delta "b"
    // was never read.
    closed->close();
    closed->close();
    EXPECT_FALSE(co_await closed->next());
    EXPECT_EQ(llm->open_streams(), 0);

    {
      // This stream is never closed by hand. Leaving the block destroys it, and that alone must
      // bring the count back from 1 to 0.
      auto dropped = llm->stream_chat(std::nullopt, {});
      EXPECT_TRUE(co_await dropped->next());
      EXPECT_EQ(llm->open_streams(), 1);
    }
    EXPECT_EQ(llm->open_streams(), 0);
  });
}

TEST(ScriptedLLM, ErrorsReachTheConsumer) {
  auto llm = std::make_shared<ScriptedLLM>();
  // The second argument is an error raised once the scripted deltas run out: the first next()
  // yields "partial" and the second throws.
  llm->script_chat({{{"content", "partial"}}}, "connection reset");
  run_async([&]() -> awaitable<void> {
    auto s = llm->stream_chat(std::nullopt, {});
    EXPECT_TRUE(co_await s->next());
    EXPECT_THROW(co_await s->next(), std::runtime_error);
    // Nothing left to reply with.
    EXPECT_THROW(llm->stream_chat(std::nullopt, {}), std::runtime_error);
  });
  EXPECT_EQ(llm->open_streams(), 0);
}

}  // namespace
}  // namespace tavrel
