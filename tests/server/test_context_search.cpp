// GET /context/search through the application, on a real embedded index.

#include "server/context_search.h"

#include <unistd.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "libs/util/search/context_index.h"
#include "support/log_capture.h"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;

// Searches that may take the whole loop and all the time they need, so that
// a slow test machine (sanitizers, parallel tests) never meets the share or
// cuts a query short.
const SearchLimits kUnlimited{std::chrono::seconds(10), 1.0, std::chrono::hours(1)};

// Runs each request through Application::respond() against an index on disk that holds two
// workspaces. Session A maps to /ws with 151 files and session B to /other with two; any other id
// maps to nothing. The id file-main exists in both workspaces, so a search that ignored the scope
// would show up as a wrong description or an extra hit.
class ContextSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().set_stderr_enabled(false);
    // The process id keeps test processes that run side by side apart; the removal below clears
    // what an earlier process with the same id may have left.
    folder_ = fs::temp_directory_path() / ("context-search-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The index is an optional so that it can be opened after its folder exists and closed before
    // the folder goes.
    index_.emplace((folder_ / "index.sqlite3").string());
    std::vector<ContextIndex::Document> docs;
    // There must be more widget files than kMaxSearchLimit, or the test of the upper bound would
    // run out of hits before it met the limit.
    for (int i = 0; i < 150; ++i) {
      const std::string n = std::to_string(i);
      docs.push_back({"file-w" + n, "widget" + n + ".py", "/ws/widgets/widget" + n + ".py", "class Widget: pass"});
    }
    docs.push_back({"file-main", "main.py", "/ws/src/main.py", "import widget  # \"quoted\" é"});
    index_->add_documents("/ws", docs);
    // The word "theirs" occurs in this workspace alone, which lets a test prove that session A
    // cannot find it.
    index_->add_documents("/other", {{"file-main", "main.py", "/other/main.py", "theirs"},
                                     {"file-own", "own.py", "/other/own.py", "theirs"}});
    app_.set_extra_allowed_origins({"https://allowed.example"});
    // The route gets a pointer to the index, not the index itself, so index_ has to stay open as
    // long as requests are made. An empty scope from this function means that the session is not
    // open, and the route answers 404.
    app_.mount_local("/context/search", context_search_route(&*index_, [](std::string_view id) {
                       std::optional<ContextIndex::Scope> scope;
                       if (id == "A") scope = ContextIndex::Scope{"/ws", {"file"}};
                       if (id == "B") scope = ContextIndex::Scope{"/other", {"file"}};
                       return scope;
                     }, kUnlimited));
  }
  void TearDown() override {
    // The index is closed first, so that its files are not deleted while it still has them open.
    index_.reset();
    fs::remove_all(folder_);
    logger().set_stderr_enabled(true);
  }
  HttpResponse get(std::string target, std::string origin = {}, std::string host = "127.0.0.1:65432",
                   std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    // Asked by session A unless the target names a session.
    if (target.find("session_id=") == std::string::npos)
      target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("session_id=A");
    r.target = std::move(target);
    r.origin = std::move(origin);
    r.host = std::move(host);
    return app_.respond(r);
  }

  fs::path folder_;
  std::optional<ContextIndex> index_;
  Application app_;
};

TEST_F(ContextSearchTest, AnswersHitsBestFirst) {
  const HttpResponse r = get("/context/search?q=main");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  // This compares the text itself, so the order of the keys and the spacing count here; the
  // comparison of parsed JSON further down ignores both.
  EXPECT_EQ(r.body,
            R"({"hits": [{"id": "file-main", "name": "main.py", "description": "/ws/src/main.py"}], "partial": false})");

  // A word of the name ranks the file above one that only mentions it.
  const auto widget = boost::json::parse(get("/context/search?q=widget7.py").body).at("hits").as_array();
  // The names widget70.py to widget79.py also begin with widget7, yet the full name must find one
  // file.
  ASSERT_EQ(widget.size(), 1u);
  EXPECT_EQ(widget[0].at("id"), "file-w7");
  // The start of a word is enough to match, in either case, and more than 100 files match, so the
  // limit decides the count.
  const auto named = boost::json::parse(get("/context/search?q=Widg&limit=100").body).at("hits").as_array();
  ASSERT_EQ(named.size(), 100u);
  EXPECT_EQ(boost::json::parse(get("/context/search?q=nowhere").body), boost::json::parse(R"({"hits": [], "partial": false})"));
}

TEST_F(ContextSearchTest, LimitDefaultsAndBounds) {
  struct Case {
    const char* target;
    unsigned status;
    std::size_t hits;
  };
  // A limit above the maximum is lowered to it, not refused, so 1000 still answers 200. Zero, a
  // negative number, an empty value and digits followed by other text are 400. The hit count of
  // those rows is not looked at.
  const Case cases[] = {
      {"/context/search?q=widget", 200, kDefaultSearchLimit},
      {"/context/search?q=widget&limit=3", 200, 3},
      {"/context/search?q=widget&limit=1000", 200, kMaxSearchLimit},
      {"/context/search?q=widget&limit=0", 400, 0},
      {"/context/search?q=widget&limit=-1", 400, 0},
      {"/context/search?q=widget&limit=ten", 400, 0},
      {"/context/search?q=widget&limit=5x", 400, 0},
      {"/context/search?q=widget&limit=", 400, 0},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (r.status == 200) {
      EXPECT_EQ(boost::json::parse(r.body).at("hits").as_array().size(), c.hits) << c.target;
    }
  }
}

TEST_F(ContextSearchTest, MissingOrBlankQueryIsABadRequest) {
  // %20%09 decodes to a space and a tab, which counts as blank. Since get() adds a session, the
  // refusal must be about q, and the body check confirms it.
  for (const char* target : {"/context/search", "/context/search?q=", "/context/search?q=%20%09", "/context/search?limit=5"}) {
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_NE(r.body.find("query parameter q"), std::string::npos) << r.body;
  }
  // Text that would be query syntax is searched as words.
  for (const char* target : {"/context/search?q=%22", "/context/search?q=main%20OR%20x", "/context/search?q=NEAR(a"})
    EXPECT_EQ(get(target).status, 200u) << target;
}

TEST_F(ContextSearchTest, ForeignOriginsAndHostsAreRefused) {
  testing::LogCapture log;
  struct Case {
    const char* origin;
    const char* host;
    const char* method;
    unsigned status;
  };
  // The Host must name this machine, with or without a port, and an empty one is refused. An
  // Origin may be absent, but one that is present must be local, a webview or on the extra list
  // set in SetUp.
  const Case cases[] = {
      {"", "127.0.0.1:65432", "GET", 200},
      {"", "localhost:65432", "HEAD", 200},
      {"http://localhost:3000", "localhost", "GET", 200},
      {"vscode-webview://abc", "[::1]:65432", "GET", 200},
      {"https://allowed.example", "127.0.0.1", "GET", 200},
      {"https://evil.example", "127.0.0.1:65432", "GET", 403},
      {"", "evil.example:65432", "GET", 403},  // DNS rebinding: the page's own origin, a foreign Host
      {"", "", "GET", 403},
      {"", "127.0.0.1", "POST", 405},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get("/context/search?q=main", c.origin, c.host, c.method);
    EXPECT_EQ(r.status, c.status) << c.origin << " " << c.host;
    if (r.status == 403) {
      EXPECT_EQ(r.body.find("main.py"), std::string::npos);
    }
    // Rows without an Origin are skipped because their answer has no such header to dereference.
    if (r.status == 200 && *c.origin) {
      EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), c.origin);
    }
  }
  // One warning for each of the three 403 rows; the 405 logs none.
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 3u);
}

// The asking session's workspace alone answers; without a session, or with
// one that is not open, nothing does.
TEST_F(ContextSearchTest, OnlyTheAskingSessionsWorkspaceAnswers) {
  // Works for successful answers alone, since at("hits") throws when the body has no hits.
  const auto hits = [&](const char* target) { return boost::json::parse(get(target).body).at("hits").as_array(); };
  ASSERT_EQ(hits("/context/search?q=main&session_id=B").size(), 1u);
  EXPECT_EQ(hits("/context/search?q=main&session_id=B")[0].at("description"), "/other/main.py");
  EXPECT_EQ(hits("/context/search?q=main&session_id=A")[0].at("description"), "/ws/src/main.py");
  EXPECT_TRUE(hits("/context/search?q=theirs&session_id=A").empty());
  EXPECT_TRUE(hits("/context/search?q=widget&session_id=B").empty());
  struct Case {
    const char* target;
    unsigned status;
    const char* says;
  };
  // A blank id is a malformed request and gets 400, while a well-formed id that the lookup does
  // not know gets 404.
  const Case cases[] = {
      {"/context/search?q=main&session_id=", 400, "query parameter session_id"},
      {"/context/search?q=main&session_id=C", 404, "No open session has this session_id"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("main.py"), std::string::npos) << r.body;
  }
  // This request is built by hand because get() would add session A to it.
  Application bare;
  bare.mount_local("/context/search", context_search_route(&*index_, {}));
  HttpRequest r;
  r.method = "GET";
  r.target = "/context/search?q=main";
  r.host = "localhost";
  EXPECT_EQ(bare.respond(r).status, 400u);
}

// At most 32 words and 1,000 characters (not bytes), each refused in words a
// user can act on.
TEST_F(ContextSearchTest, LongQueriesAreRefused) {
  // Builds n different words joined by encoded spaces: words(3) is w0%20w1%20w2.
  auto words = [](std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += (i ? "%20w" : "w") + std::to_string(i);
    return q;
  };
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string q;
    unsigned status;
    const char* says;
  };
  // Blanks around the query do not count as words. The length is taken after decoding: 1000 times
  // %C3%A9 is 6,000 characters in the target and 2,000 bytes decoded, but 1,000 characters, so it
  // passes.
  const Case cases[] = {
      {words(32), 200, ""},
      {words(33), 400, "at most 32"},
      {"%20%20" + words(32) + "%20%20%20", 200, ""},
      {repeat("a", 1000), 200, ""},
      {repeat("a", 1001), 400, "at most 1,000 characters"},
      {repeat("%C3%A9", 1000), 200, ""},  // 2,000 bytes
      {repeat("%C3%A9", 1001), 400, "at most 1,000 characters"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get("/context/search?q=" + c.q);
    EXPECT_EQ(r.status, c.status) << c.q.substr(0, 40);
    // An empty text is found in any body, so this check holds for the accepted rows without a
    // special case.
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
}

// Searches together take at most their share of the loop: beyond it a
// search is answered 503 at once, and time that passes gives it back.
TEST_F(ContextSearchTest, AFloodOfSearchesIsAnsweredBusy) {
  // A clock that moves 4 ms at every look: each search costs 4 ms and earns 2.
  auto now = std::chrono::steady_clock::now();
  SearchLimits limits;
  // The test never waits on real time, so its outcome does not depend on how fast the machine is.
  // The lambda refers to the local now, which therefore has to outlive the application that uses
  // it.
  limits.clock = [&] { return now += std::chrono::milliseconds(4); };
  Application app;
  app.mount_local("/context/search", context_search_route(&*index_, [](std::string_view) {
                    return std::optional<ContextIndex::Scope>(ContextIndex::Scope{"/ws", {"file"}});
                  }, limits));
  std::vector<unsigned> statuses;
  std::string busy;
  for (int i = 0; i < 5; ++i) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/context/search?q=widget&session_id=A";
    r.host = "localhost";
    const HttpResponse answer = app.respond(r);
    statuses.push_back(answer.status);
    if (answer.status == 503) busy = answer.body;
  }
  // Each served search loses 2 ms net, and after three the allowance is used up. The fourth is
  // refused without costing anything while the clock still moves on, which earns enough for the
  // fifth.
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 503, 200}));
  EXPECT_NE(busy.find("busy with other searches"), std::string::npos) << busy;
}

TEST(ContextSearchWithoutIndex, AnswersUnavailable) {
  const auto folder = fs::temp_directory_path() / ("context-search-closed-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  // A folder with something in it stands where the index file should be, so the index cannot open.
  // Constructing it must not throw; the failure shows later as a 503 on each search.
  fs::create_directories(folder / "index" / "in the way");
  ContextIndex closed((folder / "index").string());
  Application app;
  app.mount_local("/context/search", context_search_route(&closed, [](std::string_view) {
                    return std::optional<ContextIndex::Scope>(ContextIndex::Scope{"/ws", {"file"}});
                  }));
  HttpRequest r;
  r.method = "GET";
  r.target = "/context/search?q=main&session_id=A";
  r.host = "localhost";
  const HttpResponse answer = app.respond(r);
  EXPECT_EQ(answer.status, 503u);
  // The message must tell the user when the index gets another chance, not merely that it is
  // unavailable.
  EXPECT_NE(answer.body.find("tried again when a session starts"), std::string::npos) << answer.body;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tavrel::server
