// The provider base's default operations and the context manager, against a
// stand-in search engine.

#include "core/context_manager.h"

#include <sqlite3.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "libs/util/async/task_group.h"
#include "libs/util/http/meilisearch_client.h"
#include "support/log_capture.h"
#include "support/meilisearch_standin.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace tavrel {

// A provider that offers a fixed list and counts calls.
class ListProvider : public RecordBase<ListProvider, ContextProvider> {
 public:
  TAVREL_KIND(ListProvider)
  std::vector<ContextItem> offered;
  // Holds one entry per call, with the ids of that call, so a test can tell one grouped deletion
  // from several single ones.
  std::vector<std::vector<ContextItemId>> deletions;
  boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string) override { co_return offered; }
  // Records the ids and then hands over to the base class, whose default does the actual removal
  // from selected_items. The copy has to be taken first, because the vector is moved into the base
  // call.
  boost::asio::awaitable<void> delete_context_with_ids(std::vector<ContextItemId> ids) override {
    deletions.push_back(ids);
    co_await ContextProvider::delete_context_with_ids(std::move(ids));
  }
};
TAVREL_DEFINE_KIND(ListProvider, "tests")

// A provider whose items cannot be had when `fail` is set.
class FailingProvider : public RecordBase<FailingProvider, ContextProvider> {
 public:
  TAVREL_KIND(FailingProvider)
  bool fail = false;
  boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string) override {
    // The co_return below makes this a coroutine, so the exception reaches whoever awaits the
    // result and not the code that merely calls the function.
    if (fail) throw std::runtime_error("the ticket server is down");
    co_return std::vector<ContextItem>{};
  }
};
TAVREL_DEFINE_KIND(FailingProvider, "tests")

namespace {

namespace asio = boost::asio;
using testing::MeilisearchStandIn;
using testing::run_async;

// Gives the provider the title by which the manager finds it: the part of a document id before the
// first dash.
std::shared_ptr<ListProvider> provider(std::string title) {
  auto p = std::make_shared<ListProvider>();
  p->title = std::move(title);
  return p;
}

// Builds an item whose other texts follow from its name, so expected values can be worked out by
// hand. item("file", "a-1", "a.py") has the description "/ws/a.py" and the content "content of
// a.py", and is stored under the document id "file-a-1".
ContextItem item(const std::string& provider_title, const std::string& id, const std::string& name = "n") {
  ContextItem i;
  i.description.id.provider_title = provider_title;
  i.description.id.item_id = id;
  i.description.name = name;
  i.description.description = "/ws/" + name;
  i.content = "content of " + name;
  return i;
}

class ContextManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { meilisearch::set_engine_url_override(engine_.url()); }
  void TearDown() override { meilisearch::set_engine_url_override(""); }
  // Takes the callable and not a started awaitable: a coroutine lambda reads its captures from the
  // closure object, which must therefore live until the coroutine has ended.
  void run(std::function<asio::awaitable<void>()> body) { run_async(ioc_, std::move(body)); }
  // Counts fetches of single documents whatever their id, so a test can tell a pick that asked the
  // engine from one that did not.
  int document_gets() const { return engine_.count("GET", "/indexes/tavrel_context_items/documents/"); }

  asio::io_context ioc_;
  // Must stay below ioc_: members are built in the order of declaration, and the engine needs the
  // context's executor.
  MeilisearchStandIn engine_{ioc_.get_executor()};
};

// Of the two providers only "file" has items, so exactly one POST is expected; a provider with
// nothing to offer must not send an empty batch.
TEST_F(ContextManagerTest, LoadIndexAddsOneBatchPerProviderWithItems) {
  auto files = provider("file");
  files->offered = {item("file", "a-1", "a.py"), item("file", "b", "b.py")};
  auto empty = provider("empty");
  run([&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{empty, files};
    auto manager = co_await ContextManager::create(providers);
    std::string ws = "/ws";
    co_await manager->load_index(ws);
  });
  ASSERT_EQ(engine_.count("POST", "/indexes/"), 1);
  // The batch is the last request of the fill. Comparing parsed values leaves the order of keys
  // within a document open, but the documents must keep the order in which they were offered.
  auto body = boost::json::parse(engine_.requests().back().body);
  EXPECT_EQ(body, boost::json::parse(R"([
    {"id": "file-a-1", "name": "a.py", "description": "/ws/a.py", "content": "content of a.py"},
    {"id": "file-b", "name": "b.py", "description": "/ws/b.py", "content": "content of b.py"}])"));
}

TEST_F(ContextManagerTest, SelectFetchesOnceAndKeepsDashesInTheItemId) {
  // Seeds the engine directly, without a fill. The id has three dashes and only the first one
  // separates: "file" is the provider and "src-main-py" the item.
  engine_.indexes["tavrel_context_items"]["file-src-main-py"] =
      boost::json::object{{"id", "file-src-main-py"}, {"name", "main.py"}, {"description", "/ws/src/main.py"},
                          {"content", "print(1)"}};
  auto files = provider("file");
  run([&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{files};
    auto manager = co_await ContextManager::create(providers);
    std::string id = "file-src-main-py", query = "main", gone = "file-gone", none;
    // Picks the same id twice. The second pick has to find the item already selected, without
    // another fetch and without adding a duplicate.
    co_await manager->select_context_item(id, query);
    co_await manager->select_context_item(id, query);
    // A missing document adds nothing and logs a warning.
    testing::LogCapture log;
    // The title "file" is known, so this pick does reach the engine. An unknown document is only
    // logged, whereas an unknown title throws.
    co_await manager->select_context_item(gone, none);
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"Error while retrieving document from meilisearch: Document `file-gone` not found."});
  });
  // Three picks make two fetches: one for the main.py document, none for its repetition and one
  // for "file-gone".
  EXPECT_EQ(document_gets(), 2);
  ASSERT_EQ(files->selected_items.size(), 1u);
  const ContextItem& got = files->selected_items[0];
  EXPECT_EQ(got.description.id.provider_title, "file");
  EXPECT_EQ(got.description.id.item_id, "src-main-py");
  EXPECT_EQ(got.description.name, "main.py");
  EXPECT_EQ(got.content, "print(1)");
}

TEST_F(ContextManagerTest, UnknownTitlesFailNamingTheTitle) {
  auto a = provider("a");
  a->selected_items = {item("a", "1")};
  auto b = provider("b");
  b->selected_items = {item("b", "1")};
  run([&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{a, b};
    auto manager = co_await ContextManager::create(providers);
    try {
      std::string id = "nope-1", query;
      co_await manager->select_context_item(id, query);
      // ADD_FAILURE is used because FAIL contains a plain return statement, which a coroutine may
      // not have.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Context provider with title nope not found");
    }
    // Groups before the unknown title are handled, the ones after are not.
    try {
      // The groups are handled in the order of the ids: "a-1" is removed, "nope-2" throws, and
      // "b-1" is never reached. A failed call therefore leaves the earlier deletions in place.
      std::vector<std::string> ids{"a-1", "nope-2", "b-1"};
      co_await manager->delete_context_with_ids(ids);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Context provider with title nope not found");
    }
  });
  EXPECT_TRUE(a->selected_items.empty());
  EXPECT_EQ(b->selected_items.size(), 1u);
  // The title is checked before any document is requested, so the failed pick cost no fetch.
  EXPECT_EQ(document_gets(), 0);
}

// Three ids for two providers must lead to two calls: one for b with a single id, and one for a
// with both of its ids together.
TEST_F(ContextManagerTest, DeletionGroupsIdsByProvider) {
  auto a = provider("a");
  a->selected_items = {item("a", "1"), item("a", "2"), item("a", "3")};
  auto b = provider("b");
  b->selected_items = {item("b", "1")};
  run([&]() -> asio::awaitable<void> {
    ContextManager manager({a, b});
    std::vector<std::string> ids{"b-1", "a-2", "a-3"};
    co_await manager.delete_context_with_ids(ids);
  });
  ASSERT_EQ(a->deletions.size(), 1u);
  EXPECT_EQ(a->deletions[0].size(), 2u);
  ASSERT_EQ(b->deletions.size(), 1u);
  EXPECT_EQ(b->deletions[0].size(), 1u);
  ASSERT_EQ(a->selected_items.size(), 1u);
  // Item "1" of provider a was not among the ids and has to survive the removal of "2" and "3".
  EXPECT_EQ(a->selected_items[0].description.id.item_id, "1");
  EXPECT_TRUE(b->selected_items.empty());
}

// Three providers with the titles x, m and x leave two entries. The later x takes over the slot of
// the earlier one, so the order is x, m and not m, x. Items and chat messages follow that same
// order.
TEST_F(ContextManagerTest, SameTitleReplacesInPlaceAndOrderHoldsForItemsAndMessages) {
  auto first = provider("x");
  auto middle = provider("m");
  middle->selected_items = {item("m", "1", "mid.py")};
  auto second = provider("x");
  second->selected_items = {item("x", "1", "x.py")};
  ContextManager manager({first, middle, second});
  ASSERT_EQ(manager.context_providers.size(), 2u);
  // Comparing pointers shows that the slot holds the second provider itself, and that the first
  // was not kept.
  EXPECT_EQ(manager.context_providers[0].second, second);
  EXPECT_EQ(manager.provider_titles, (std::set<std::string>{"m", "x"}));
  run([&]() -> asio::awaitable<void> {
    auto items = co_await manager.get_selected_items();
    EXPECT_EQ(items.size(), 2u);
    // Stands in for ASSERT_EQ, whose plain return is not allowed in a coroutine. Without it the
    // index below could run past the end of the vector.
    if (items.size() != 2u) co_return;
    EXPECT_EQ(items[0].description.name, "x.py");
    auto messages = co_await manager.get_chat_messages();
    EXPECT_EQ(messages.size(), 2u);
    if (messages.size() != 2u) co_return;
    EXPECT_EQ(messages[0].role, "user");
    // A message is made of the item's name, a colon, its description, an empty line and the
    // content. The description alone serves as the summary.
    EXPECT_EQ(messages[0].content, "x.py: /ws/x.py\n\ncontent of x.py");
    EXPECT_EQ(messages[0].summary, "/ws/x.py");
    co_await manager.clear_context();
    auto after = co_await manager.get_selected_items();
    EXPECT_TRUE(after.empty());
  });
}

TEST_F(ContextManagerTest, EngineDownKeepsOnlyTheCodeProvider) {
  meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  testing::LogCapture log;
  run([&]() -> asio::awaitable<void> {
    // "code" stands in the middle so that its survival cannot come from being first or last.
    std::vector<ContextProviderPtr> providers{provider("custom"), provider("code"), provider("file")};
    auto manager = co_await ContextManager::create(providers);
    EXPECT_EQ(manager->context_providers.size(), 1u);
    if (manager->context_providers.size() != 1u) co_return;
    EXPECT_EQ(manager->context_providers[0].first, "code");
    // A failed batch is logged at debug level and the next provider follows.
    auto files = provider("file");
    files->offered = {item("file", "a")};
    auto more = provider("more");
    more->offered = {item("more", "b")};
    std::vector<ContextProviderPtr> both_providers{files, more};
    // Built with the constructor, which keeps both providers; create() would have dropped them
    // because the engine is down. This way load_index gets to try each one.
    ContextManager both(both_providers);
    std::string ws = "/ws";
    co_await both.load_index(ws);
  });
  EXPECT_EQ(log.messages(LogLevel::Warning),
            std::vector<std::string>{"MeiliSearch not running, avoiding any dependent context providers"});
  auto debug = log.messages(LogLevel::Debug);
  // One message for each of the two providers shows that the first failure did not end the loop.
  // rfind with position 0 tests for a prefix, as the rest of the message depends on the connection
  // error.
  ASSERT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& m) { return m.rfind("Error loading meilisearch index: ", 0) == 0; }),
            2);
}

// With an embedded index nothing is dropped when the engine is down: every
// item goes into the index (a large provider in several transactions) and a
// pick is read from it.
TEST_F(ContextManagerTest, EmbeddedIndexServesWithoutTheEngine) {
  meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  testing::TempDir folder;
  // Declared after the folder, so the index is destroyed before the folder that holds its file.
  ContextIndex index(folder / "index.sqlite3");
  auto files = provider("file");
  // 40 items of a little over 4000 characters come to more than 160,000 in all. The number at the
  // end of each content makes the texts differ, so a swapped or shortened one is noticed.
  for (int i = 0; i < 40; ++i) {
    ContextItem big = item("file", "f" + std::to_string(i), "f" + std::to_string(i) + ".py");
    big.content = std::string(4000, 'x') + " end" + std::to_string(i);
    files->offered.push_back(big);
  }
  testing::LogCapture log;
  // Takes a copy out of the coroutine, because the manager is local to it and gone by the time of
  // the checks. It stays empty if nothing was selected, and the ASSERT_TRUE below then fails.
  std::optional<ContextItem> picked;
  run([&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{provider("custom"), provider("code"), files};
    auto manager = co_await ContextManager::create(providers, &index);
    EXPECT_EQ(manager->provider_titles, (std::set<std::string>{"custom", "code", "file"}));
    co_await manager->load_index("/ws");
    co_await manager->select_context_item("file-f39", "f39");
    auto selected = co_await manager->get_selected_items();
    if (!selected.empty()) picked = selected.back();
  });
  // With an index given, an engine that is down is no reason for the warning about dependent
  // providers.
  EXPECT_TRUE(log.messages(LogLevel::Warning).empty());
  // Looks at both ends and the middle, so items from early and late transactions are covered.
  for (int i : {0, 1, 20, 38, 39}) {
    auto doc = index.get_document("/ws", "file-f" + std::to_string(i));
    ASSERT_TRUE(doc) << i;
    EXPECT_EQ(doc->content, files->offered[static_cast<std::size_t>(i)].content);
  }
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->content, files->offered[39].content);
  EXPECT_EQ(picked->description.name, "f39.py");
}

// Each fill is of one workspace: what a provider no longer offers there is
// removed (and can no longer be picked), other workspaces keep theirs, and a
// provider that fails keeps what it had.
TEST_F(ContextManagerTest, AFillRemovesWhatItsWorkspaceNoLongerOffers) {
  meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  testing::TempDir folder;
  ContextIndex index(folder / "index.sqlite3");
  auto files = provider("file");
  auto broken = std::make_shared<FailingProvider>();
  broken->title = "tickets";
  std::optional<ContextIndex::Scope> scope;
  std::string ws;
  // Makes a new manager for each fill, so whatever is still there afterwards was kept by the index
  // and not by the manager. It reads ws by reference while it runs, which is why fill() sets the
  // workspace first.
  auto load = [&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{files, broken};
    auto manager = co_await ContextManager::create(providers, &index);
    co_await manager->load_index(ws);
    scope = manager->search_scope();
  };
  auto fill = [&](std::string workspace) {
    ws = std::move(workspace);
    run(load);
    return *scope;
  };
  files->offered = {item("file", "a", "a.py"), item("file", "gone", "gone.py")};
  // Both workspaces start with the same two items, so a removal in "/a" that also touched "/b"
  // would show.
  fill("/a");
  fill("/b");
  // Added by hand after the two fills: the provider offered nothing in them without failing, and
  // such a fill would have removed the document.
  index.add_documents("/a", {{"tickets-7", "ticket", "T-7", "open"}});
  files->offered = {item("file", "a", "a.py")};
  broken->fail = true;
  const ContextIndex::Scope a = fill("/a");
  EXPECT_EQ(a.workspace, "/a");
  // The provider that failed stays in the scope, so the items it kept can still be found by a
  // search.
  EXPECT_EQ(a.providers, (std::vector<std::string>{"file", "tickets"}));
  EXPECT_FALSE(index.get_document("/a", "file-gone"));
  // Search is checked apart from the lookup by id, since a removed document must vanish from both.
  EXPECT_TRUE(index.search("gone", 10, a).hits.empty());
  EXPECT_TRUE(index.get_document("/a", "file-a"));
  EXPECT_TRUE(index.get_document("/a", "tickets-7"));
  EXPECT_TRUE(index.get_document("/b", "file-gone"));
}

// Another process holds the index's write lock while a session starts: the
// fill does not wait for it, says so once, and a task of the session writes
// the items once the lock is gone.
TEST_F(ContextManagerTest, ALockedIndexIsFilledLaterByABackgroundTask) {
  meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  testing::TempDir folder;
  const std::string path = folder / "index.sqlite3";
  // Opened before the other connection takes the lock, so the lock can only affect the fill.
  ContextIndex index(path);
  auto files = provider("file");
  files->offered = {item("file", "a", "a.py")};
  // Declared after the index and the provider, so it is destroyed before them. Its tasks run on
  // ioc_ and get their turns only while that context is being run.
  TaskGroup tasks(ioc_.get_executor(), "session");
  testing::LogCapture log;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write. A plain BEGIN would take
  // it only at the first write and leave the fill unhindered.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    std::vector<ContextProviderPtr> providers{files};
    auto manager = co_await ContextManager::create(providers, &index);
    // Given a task group, the fill hands the blocked write to a task, and a locked index is not
    // reported as a failure.
    const auto failures = co_await manager->load_index("/ws", &tasks);
    EXPECT_TRUE(failures.empty());
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Another connection may still read while the lock is held, so a missing item means that nothing
  // has been written.
  EXPECT_FALSE(index.get_document("/ws", "file-a"));
  // Still locked a while: tried again, said once.
  run([&]() -> asio::awaitable<void> {
    // The wait keeps ioc_ running for 900 ms, which gives the background task time to try again
    // while the lock is still held.
    asio::steady_timer t(ioc_, std::chrono::milliseconds(900));
    co_await t.async_wait(asio::use_awaitable);
  });
  EXPECT_FALSE(index.get_document("/ws", "file-a"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  run([&]() -> asio::awaitable<void> {
    // Polls every 50 ms; each wait returns to the context, which lets the background task run in
    // between.
    while (!index.get_document("/ws", "file-a")) {
      asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  const auto warnings = log.messages(LogLevel::Warning);
  // Several tries must lead to one warning only, so the count is checked as well as the text.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("locked by another process"), std::string::npos) << warnings[0];
  // The task has to end once the items are written, and not stay behind in the session's group.
  EXPECT_TRUE(tasks.idle());
}

TEST(RemoveMeilisearchDisallowedChars, KeepsLettersDigitsUnderscoreAndDash) {
  // Slashes, the dot and the space are removed without a replacement, so "My file_2.py" becomes
  // "Myfile_2py".
  EXPECT_EQ(remove_meilisearch_disallowed_chars("/home/me/my-proj/src/My file_2.py"), "homememy-projsrcMyfile_2py");
  // Letters outside ASCII are dropped as well, with all bytes of their UTF-8 form, so only "txt"
  // is left.
  EXPECT_EQ(remove_meilisearch_disallowed_chars("é/ü.txt"), "txt");
  EXPECT_EQ(remove_meilisearch_disallowed_chars(""), "");
}

}  // namespace
}  // namespace tavrel
