#include "libs/util/http/meilisearch_client.h"

#include <gtest/gtest.h>

#include "support/meilisearch_standin.h"
#include "support/run_async.h"

namespace tavrel::meilisearch {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::MeilisearchStandIn;
using testing::run_async;

TEST(MeilisearchClient, HealthAddAndGetDocuments) {
  asio::io_context ioc;
  MeilisearchStandIn engine(ioc.get_executor());
  run_async(ioc, [&]() -> asio::awaitable<void> {
    // The extra slash must not show up in the request paths, which the exact target below
    // confirms.
    Client client(ioc.get_executor(), engine.url() + "/");
    std::string status = co_await client.health();
    EXPECT_EQ(status, "available");

    json::array docs{json::object{{"id", "file-a-b"}, {"name", "a"}, {"description", "/a"}, {"content", "x"}}};
    json::object task = co_await client.add_documents("tavrel_context_items", docs);
    EXPECT_EQ(task.at("status"), "enqueued");
    EXPECT_EQ(engine.requests().back().target, "/indexes/tavrel_context_items/documents");
    // Comparing parsed values keeps spacing and member order out of the check.
    EXPECT_EQ(json::parse(engine.requests().back().body), docs);
    EXPECT_NE(engine.requests().back().head.find("Content-Type: application/json"), std::string::npos);

    json::object doc = co_await client.get_document("tavrel_context_items", "file-a-b");
    EXPECT_EQ(doc.at("content"), "x");
  });
}

TEST(MeilisearchClient, FailuresCarryTheEngineErrorOrTheConnectionError) {
  asio::io_context ioc;
  MeilisearchStandIn engine(ioc.get_executor());
  // Creates an index without documents, so that "idx" fails for the document and "nope" for the
  // index.
  engine.indexes["idx"];
  run_async(ioc, [&]() -> asio::awaitable<void> {
    Client client(ioc.get_executor(), engine.url());
    struct Case {
      std::string index, id, code;
    };
    for (const Case& c : {Case{"idx", "missing", "document_not_found"}, Case{"nope", "x", "index_not_found"}}) {
      try {
        co_await client.get_document(c.index, c.id);
        ADD_FAILURE() << "no error for " << c.index << "/" << c.id;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos);
      }
    }
    // Characters outside a path segment are escaped, never sent raw.
    try {
      // The outcome does not matter here, only the recorded path. An unescaped slash in the id
      // would read as a further path segment.
      co_await client.get_document("idx", "a b/c");
    } catch (const ApiError&) {
    }
    EXPECT_EQ(engine.requests().back().target, "/indexes/idx/documents/a%20b%2Fc");

    Client down(ioc.get_executor(), "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    EXPECT_THROW(co_await down.health(), http::ConnectError);
  });
}

TEST(MeilisearchClient, EngineUrlSetting) {
  // An empty override counts as none. The steps then show the precedence: the default address, the
  // environment variable over it, and the override over both.
  set_engine_url_override("");
  unsetenv("TAVREL_MEILISEARCH_HOST");
  EXPECT_EQ(engine_url(), "http://127.0.0.1:7700");
  setenv("TAVREL_MEILISEARCH_HOST", "http://127.0.0.1:7800", 1);
  EXPECT_EQ(engine_url(), "http://127.0.0.1:7800");
  set_engine_url_override("http://127.0.0.1:1");
  EXPECT_EQ(engine_url(), "http://127.0.0.1:1");
  set_engine_url_override("");
  unsetenv("TAVREL_MEILISEARCH_HOST");
}

}  // namespace
}  // namespace tavrel::meilisearch
