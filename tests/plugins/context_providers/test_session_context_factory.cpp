// A session's context built from the context providers: the configuration's
// own, the highlighted code and the workspace files, as a session's engine
// uses them, against a stand-in search engine.

#include "plugins/context_providers/session_context_factory.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/context_manager.h"
#include "libs/util/http/meilisearch_client.h"
#include "libs/util/search/context_index.h"
#include "support/engine_fixture.h"
#include "support/meilisearch_standin.h"
#include "support/temp_dir.h"

namespace tavrel {

// A provider of the user's configuration whose items cannot be had.
class BrokenProvider : public RecordBase<BrokenProvider, ContextProvider> {
 public:
  TAVREL_KIND(BrokenProvider)
  BrokenProvider() { title = "broken"; }
  boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string) override {
    throw std::runtime_error("the wiki is down");
    co_return std::vector<ContextItem>{};
  }
};
TAVREL_DEFINE_KIND(BrokenProvider, "tests")

namespace {

namespace asio = boost::asio;

class SessionContextTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    meilisearch::set_engine_url_override(engine.url());
    services.session_context = session_context_factory(nullptr);
    workspace.put("src/app.py", "def main():\n    return 1\n");
  }
  void TearDown() override {
    meilisearch::set_engine_url_override("");
    EngineTest::TearDown();
  }
  // A session started afresh, as the session manager starts one.
  AutopilotPtr start_session() {
    auto session = Autopilot::create(ide, tasks, services);
    session->config_loader = [c = config](History&) { return c; };
    run([&]() -> asio::awaitable<void> { co_await session->start(); });
    return session;
  }
  static std::vector<std::string> titles(const std::vector<ContextItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.description.id.to_string());
    return out;
  }

  testing::MeilisearchStandIn engine{ioc.get_executor()};
};

TEST_F(SessionContextTest, APickedFileAndTheHighlightedCodeReachTheChatContext) {
  AutopilotPtr session = start_session();
  const std::string app = workspace / "src/app.py";
  ASSERT_EQ(engine.indexes["tavrel_context_items"].size(), 1u) << "the session's start indexes the workspace";
  const std::string id = engine.indexes["tavrel_context_items"].begin()->first;

  RangeInFileWithContents highlighted;
  highlighted.filepath = app;
  highlighted.range = Range::from_shorthand(1, 0, 1, 12);
  highlighted.contents = "    return 1";
  ChatMessages context;
  const std::vector<RangeInFileWithContents> ranges{highlighted};
  run([&]() -> asio::awaitable<void> {
    co_await session->select_context_item(id, "app");
    co_await session->handle_highlighted_code(ranges);
    context = co_await session->tavrel_sdk->get_chat_context();
  });
  std::vector<ContextItem> selected;
  run([&]() -> asio::awaitable<void> { selected = (co_await session->get_full_state())->selected_context_items; });
  EXPECT_EQ(titles(selected), (std::vector<std::string>{"code-0", id}));

  std::string text;
  for (const auto& m : context) text += m.content.value_or("") + "\n";
  EXPECT_NE(text.find("def main():\n    return 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    return 1"), std::string::npos) << text;
  ASSERT_EQ(session->tavrel_sdk->get_code_context(false).size(), 1u);
  EXPECT_EQ(session->tavrel_sdk->get_code_context(false)[0].filepath, app);
}

// Without the engine the session keeps the highlighted code; a provider that
// fails at the start fails the start (the session shows it) but leaves the
// session its context.
TEST_F(SessionContextTest, WithoutTheEngineOrWithABrokenProviderTheHighlightedCodeStays) {
  struct Case {
    const char* name;
    const char* health;
    bool broken_provider;
  };
  for (const Case& c : {Case{"engine down", "unavailable", false}, Case{"broken provider", "available", true}}) {
    SCOPED_TRACE(c.name);
    engine.health_status = c.health;
    config->context_providers.clear();
    if (c.broken_provider) config->context_providers.push_back(std::make_shared<BrokenProvider>());
    auto session = Autopilot::create(ide, tasks, services);
    session->config_loader = [cfg = config](History&) { return cfg; };
    std::string error;
    run([&]() -> asio::awaitable<void> {
      try {
        co_await session->start();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // A broken provider is reported in the session, which starts all the same.
    EXPECT_EQ(error, "");
    std::vector<std::string> reported;
    for (const auto& node : session->history->timeline) reported.push_back(node->step->name);
    EXPECT_EQ(reported, c.broken_provider ? std::vector<std::string>{"Context provider \"broken\" failed"}
                                          : std::vector<std::string>{});
    ASSERT_TRUE(session->context_manager);
    RangeInFileWithContents highlighted;
    highlighted.filepath = workspace / "src/app.py";
    highlighted.range = Range::from_shorthand(0, 0, 0, 3);
    highlighted.contents = "def";
    const std::vector<RangeInFileWithContents> ranges{highlighted};
    run([&]() -> asio::awaitable<void> { co_await session->handle_highlighted_code(ranges); });
    EXPECT_EQ(session->tavrel_sdk->get_code_context(false).size(), 1u);
  }
}

// With the embedded index the workspace files are offered whether the engine
// runs or not; a running engine is filled too, and a pick reads the embedded
// index without asking the engine.
TEST_F(SessionContextTest, TheEmbeddedIndexOffersTheFilesWithOrWithoutTheEngine) {
  testing::TempDir folder;
  ContextIndex index(folder / "context_index.sqlite3");
  services.session_context = session_context_factory(&index);
  for (const char* health : {"unavailable", "available"}) {
    SCOPED_TRACE(health);
    engine.health_status = health;
    engine.indexes.clear();
    AutopilotPtr session = start_session();
    const auto hits = index.search("app", 10, *session->context_manager->search_scope()).hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].description, workspace / "src/app.py");
    EXPECT_EQ(engine.indexes["tavrel_context_items"].size(), std::string(health) == "available" ? 1u : 0u);

    ChatMessages context;
    run([&]() -> asio::awaitable<void> {
      co_await session->select_context_item(hits[0].id, "app");
      context = co_await session->tavrel_sdk->get_chat_context();
    });
    std::vector<ContextItem> selected;
    run([&]() -> asio::awaitable<void> { selected = (co_await session->get_full_state())->selected_context_items; });
    EXPECT_EQ(titles(selected), std::vector<std::string>{hits[0].id});
    std::string text;
    for (const auto& m : context) text += m.content.value_or("") + "\n";
    EXPECT_NE(text.find("app.py: " + (workspace / "src/app.py") + "\n\ndef main():\n    return 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(engine.count("GET", "/indexes/tavrel_context_items/documents/"), 0);
  }
}

}  // namespace
}  // namespace tavrel
