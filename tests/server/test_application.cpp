/*
 * Checks how an Application answers plain HTTP requests and decides on WebSocket upgrades, without
 * a socket. Requests are built in memory and passed to respond(), and the status, body, headers
 * and log records are compared with fixed values. Upgrades take two steps: the target is parsed
 * first, then check_upgrade() gets the parsed form along with the request. The fixture mounts the
 * same two WebSocket routes afresh for each test.
 */
#include "server/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tavrel::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The list after the handler names the query parameters an upgrade must carry: none for /ide/ws,
// session_id for /gui/ws. The handler can be empty because these tests stop at the decision to
// upgrade.
Application app_with_routes() {
  Application app;
  auto handler = [](std::shared_ptr<WebSocketConnection>) -> boost::asio::awaitable<void> { co_return; };
  app.mount_websocket("/ide/ws", {handler, {}});
  app.mount_websocket("/gui/ws", {handler, {"session_id"}});
  return app;
}

HttpRequest get(std::string target, std::string origin = {}) {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.origin = std::move(origin);
  r.host = "127.0.0.1:65432";
  return r;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // The logger outlives the test, so TearDown has to turn stderr back on.
  void SetUp() override { logger().set_stderr_enabled(false); }
  void TearDown() override { logger().set_stderr_enabled(true); }
  Application app_ = app_with_routes();
};

TEST_F(ApplicationTest, HealthAnswersOkAndLogsEachCheck) {
  testing::LogCapture log;
  // The second target shows that the query takes no part in matching the path.
  for (const char* target : {"/health", "/health?probe=1"}) {
    const HttpResponse r = app_.respond(get(target));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), nullptr);
  }
  EXPECT_EQ(log.count(LogLevel::Debug, "Health check"), 2u);
  // Together with the count above, this proves that the two checks logged nothing else.
  EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(ApplicationTest, StatusOfEachKindOfRequest) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // A trailing slash makes another path, so /health/ is 404. A plain GET of a WebSocket path is
  // 426 whether or not its parameters are there, while an absolute URL or a broken percent escape
  // is 400 before any route matters.
  const Case cases[] = {
      {"HEAD", "/health", 200},     {"POST", "/health", 405},   {"DELETE", "/health", 405},
      {"GET", "/nothing", 404},     {"GET", "/", 404},          {"GET", "/health/", 404},
      {"GET", "/ide/ws", 426},      {"GET", "/gui/ws?session_id=x", 426},
      {"GET", "http://x/health", 400}, {"GET", "/health?%zz", 400},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(c.target);
    r.method = c.method;
    EXPECT_EQ(app_.respond(r).status, c.status) << c.method << " " << c.target;
  }
}

TEST_F(ApplicationTest, CrossOriginRequestsGetTheirOriginBackWithCredentials) {
  // The 404 must carry these headers too, or a browser would keep the error from the page that
  // asked.
  for (const char* target : {"/health", "/missing"}) {
    const HttpResponse r = app_.respond(get(target, "vscode-webview://abc"));
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "vscode-webview://abc");
    EXPECT_EQ(*r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(*r.header("Vary"), "Origin");
  }
}

TEST_F(ApplicationTest, PreflightIsAnsweredOnEveryPath) {
  for (const char* target : {"/health", "/gui/ws", "/anything"}) {
    HttpRequest r;
    r.method = "OPTIONS";
    r.target = target;
    r.origin = "http://localhost:3000";
    r.host = "localhost:65432";
    r.access_control_request_method = "PUT";
    r.access_control_request_headers = "content-type, x-custom";
    const HttpResponse response = app_.respond(r);
    EXPECT_EQ(response.status, 200u);
    // The requested headers come back as they were sent, while the methods are a fixed list that
    // does not depend on the PUT asked for.
    EXPECT_THAT(response.headers,
                ::testing::IsSupersetOf({Pair("Access-Control-Allow-Origin", "http://localhost:3000"),
                                         Pair("Access-Control-Allow-Credentials", "true"),
                                         Pair("Access-Control-Allow-Methods",
                                              "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"),
                                         Pair("Access-Control-Allow-Headers", "content-type, x-custom"),
                                         Pair("Access-Control-Max-Age", "600")}));
  }
  // Without an Origin it is a plain OPTIONS request.
  HttpRequest plain = get("/health");
  plain.method = "OPTIONS";
  plain.access_control_request_method = "GET";
  EXPECT_EQ(app_.respond(plain).status, 405u);
}

TEST_F(ApplicationTest, UpgradesNeedAMountedRouteAndItsParameters) {
  struct Case {
    const char* target;
    std::optional<unsigned> refusal;
  };
  // Presence of a parameter counts, not its value: session_id= is admitted and a missing one is
  // 400. /health answers GET but is no WebSocket route, so upgrading it is 404.
  const Case cases[] = {
      {"/ide/ws", std::nullopt},
      {"/ide/ws?session_id=abc", std::nullopt},
      {"/gui/ws?session_id=abc", std::nullopt},
      {"/gui/ws?session_id=", std::nullopt},
      {"/gui/ws", 400},
      {"/gui/ws?other=1", 400},
      {"/health", 404},
      {"/ws", 404},
  };
  for (const auto& c : cases) {
    const auto target = parse_request_target(c.target);
    ASSERT_TRUE(target) << c.target;
    const WebSocketRoute* route = nullptr;
    const auto refusal = app_.check_upgrade(get(c.target), *target, route);
    EXPECT_EQ(refusal ? std::optional(refusal->status) : std::nullopt, c.refusal) << c.target;
    if (!refusal) {
      // Pointers are compared, so the route handed out must be the application's own entry, not a
      // copy.
      EXPECT_EQ(route, app_.websocket_route(target->path));
    }
  }
}

TEST(RequestTargetTest, QueryParametersAreDecoded) {
  // The escapes %20 and %2F become a space and a slash, and + becomes a space, so 1+2 reads as "1
  // 2". A name without = is present with an empty value, unlike a missing one.
  const auto t = parse_request_target("/gui/ws?session_id=a%20b%2Fc&flag&x=1+2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/gui/ws");
  EXPECT_EQ(t->param("session_id"), "a b/c");
  EXPECT_EQ(t->param("flag"), "");
  EXPECT_EQ(t->param("x"), "1 2");
  EXPECT_EQ(t->param("missing"), std::nullopt);
  EXPECT_FALSE(parse_request_target("*"));
  EXPECT_FALSE(parse_request_target(""));
}

}  // namespace
}  // namespace tavrel::server
