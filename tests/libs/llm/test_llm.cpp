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

}  // namespace
TAVREL_DEFINE_KIND(BareModel, "tests")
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

TEST(LLM, BaseOperationsAreNotImplemented) {
  auto m = std::make_shared<BareModel>();
  EXPECT_THROW(m->stream_chat(std::nullopt, {}), NotImplementedError);
  EXPECT_THROW(m->stream_complete("p", std::nullopt, {}), NotImplementedError);
  EXPECT_THROW(m->count_tokens("x"), NotImplementedError);
  EXPECT_THROW(run_async([&]() -> awaitable<void> { co_await m->complete("p", std::nullopt, {}); }),
               NotImplementedError);
  EXPECT_THROW(run_async([&]() -> awaitable<void> { co_await m->start({}); }), NotImplementedError);
}

TEST(LLM, CallerArgumentsOverrideDefaults) {
  BareModel m;
  RequestArgs d = m.default_args();
  EXPECT_EQ(d.at("model").as_string(), "bare");
  EXPECT_EQ(d.at("max_tokens").as_int64(), DEFAULT_MAX_TOKENS);

  RequestArgs a = m.request_args({{"max_tokens", 100}, {"functions", boost::json::array{}}, {"temperature", 0.0}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "temperature", "top_p", "frequency_penalty",
                                             "presence_penalty", "model", "functions"}));
  EXPECT_EQ(a.at("max_tokens").as_int64(), 100);
  EXPECT_EQ(a.at("temperature").as_double(), 0.0);
  // Each call gets a fresh mapping.
  EXPECT_EQ(m.default_args().at("max_tokens").as_int64(), DEFAULT_MAX_TOKENS);
}

TEST(ScriptedLLM, ReplaysDeltasAndRecordsRequests) {
  auto llm = std::make_shared<ScriptedLLM>();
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
      if (auto* c = d->if_contains("content"); c && c->is_string()) text += c->get_string();
      if (auto* f = d->if_contains("function_call")) fn += f->at("name").as_string();
    }
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(fn, "ru");
    EXPECT_EQ(co_await llm->complete("Title?", std::nullopt, {}), "A title");
  });
  ASSERT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(llm->requests()[0].operation, "stream_chat");
  EXPECT_EQ(llm->requests()[0].args.at("temperature").as_double(), 0.2);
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
    closed->close();
    closed->close();
    EXPECT_FALSE(co_await closed->next());
    EXPECT_EQ(llm->open_streams(), 0);

    {
      auto dropped = llm->stream_chat(std::nullopt, {});
      EXPECT_TRUE(co_await dropped->next());
      EXPECT_EQ(llm->open_streams(), 1);
    }
    EXPECT_EQ(llm->open_streams(), 0);
  });
}

TEST(ScriptedLLM, ErrorsReachTheConsumer) {
  auto llm = std::make_shared<ScriptedLLM>();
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
