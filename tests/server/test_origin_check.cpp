/*
 * Checks which origins and host names the server accepts, first as plain functions fed from tables
 * of inputs, then through an Application with mounted routes. The table tests call
 * is_allowed_origin and is_loopback_host directly, and another reads the extra origins from an
 * environment variable of the test process. The last two build a request, pass it to check_upgrade
 * or respond, and compare the status, the headers and the body with what the row expects. Failure
 * messages in the loops carry the row's input, so one bad row can be found without a debugger.
 */
#include "server/origin_check.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "server/application.h"

namespace tavrel::server {
namespace {

TEST(OriginCheck, LoopbackAndNonWebOriginsPassOthersAreRefused) {
  // Matched as a whole origin, not by host alone: a trailing slash still passes, but the same host
  // with port 444 is refused.
  const std::vector<std::string> extra = {"https://allowed.example"};
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The element type is spelled out in each row because a range-based for can't deduce the list's
  // type from bare braces.
  for (const Case& c : {
           // An empty string stands for a request without an Origin header, which passes, while
           // the literal text "null" further down is refused.
           Case{"", true},
           Case{"http://localhost:3000", true},
           Case{"http://127.0.0.1", true},
           Case{"https://127.12.0.1:8443", true},
           Case{"http://[::1]:5173", true},
           Case{"HTTP://LOCALHOST", true},
           Case{"vscode-webview://abc123", true},
           Case{"https://allowed.example", true},
           Case{"https://allowed.example/", true},
           Case{"https://evil.example", false},
           Case{"http://localhost.evil.example", false},
           Case{"http://127.0.0.1.evil.example", false},
           Case{"http://128.0.0.1", false},
           Case{"http://localhost@evil.example", false},
           Case{"https://allowed.example:444", false},
           Case{"http://192.168.1.5:8080", false},
           // What a browser sends for pages it loads itself.
           Case{"null", false},
           Case{"NULL", false},
           Case{"file://", false},
           Case{"file:///home/user/page.html", false},
           Case{"chrome-extension://abcdefghijklmnop", false},
           Case{"moz-extension://1234-5678", false},
           Case{"safari-web-extension://x", false},
           Case{"chrome://settings", false},
           Case{"isolated-app://abc", false},
           Case{"data:text/html,x", false},
           Case{"ftp://localhost", false},
           // Not an origin at all.
           Case{"vscode-webview", false},
           Case{"vscode-webview://", false},
           Case{"vscode-webview://abc/path", false},
           Case{"1x://abc", false},
           Case{"http://", false},
           // The IDE web views that host the panel.
           Case{"vscode-webview://1c2d3e4f", true},
           Case{"vscode-file://vscode-app", true},
       }) {
    EXPECT_EQ(is_allowed_origin(c.origin, extra), c.allowed) << c.origin;
  }
}

// Takes a Host value, so a port may follow the name, but a colon must then be followed by digits
// alone: "localhost:65432" is local, "localhost:" and "localhost:80x" are not. An empty host isn't
// local, unlike an empty origin, which is allowed.
TEST(OriginCheck, OnlyLoopbackHostsAreLocal) {
  struct Case {
    const char* host;
    bool local;
  };
  for (const Case& c : {
           Case{"localhost", true},
           Case{"localhost:65432", true},
           Case{"LocalHost:1", true},
           Case{"127.0.0.1", true},
           Case{"127.0.0.1:65432", true},
           Case{"127.1.2.3:80", true},
           Case{"[::1]", true},
           Case{"[::1]:65432", true},
           Case{"", false},
           Case{"evil.example", false},
           Case{"evil.example:65432", false},
           Case{"localhost.evil.example", false},
           Case{"127.0.0.1.nip.io:65432", false},
           Case{"localhost:", false},
           Case{"localhost:80x", false},
           Case{"localhost:65432:1", false},
           Case{"[::1]x", false},
           Case{"[::2]:80", false},
           Case{"[::1", false},
           Case{"0.0.0.0", false},
           Case{"192.168.1.5", false},
       }) {
    EXPECT_EQ(is_loopback_host(c.host), c.local) << c.host;
  }
}

TEST(OriginCheck, ExtraOriginsComeFromTheSetting) {
  // The value holds stray spaces, a trailing slash and a trailing comma. The expected list has
  // just two entries, trimmed and without the slash, and the empty piece after the last comma adds
  // none.
  setenv("TAVREL_ALLOWED_ORIGINS", " https://a.example , http://b.example:81/,", 1);
  EXPECT_EQ(allowed_origins_from_environment(), (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  // Removing the variable sets up the unset case, which gives an empty list, and keeps the value
  // from reaching later tests in this process.
  unsetenv("TAVREL_ALLOWED_ORIGINS");
  EXPECT_TRUE(allowed_origins_from_environment().empty());
}

TEST(OriginCheck, AnUpgradeFromAForeignWebPageIsRefused) {
  Application app;
  app.mount_websocket("/ide/ws", WebSocketRoute{});
  const auto target = *parse_request_target("/ide/ws");
  const WebSocketRoute* route = nullptr;
  // The host is a loopback one, so the refusal can come only from the origin; changing that one
  // field below is enough to get the upgrade accepted.
  HttpRequest request{"GET", "/ide/ws", "https://evil.example", "", "", "localhost:65432", "", false};
  auto refusal = app.check_upgrade(request, target, route);
  // Stops the test here if there is no refusal, since the next line dereferences it.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403u);
  request.origin = "vscode-webview://x";
  EXPECT_FALSE(app.check_upgrade(request, target, route));
}

// The rule per route, as the application applies it to plain requests and
// upgrades: what is refused, and that a refused origin is never echoed.
TEST(OriginCheck, EachRouteAppliesTheOneRule) {
  auto handler = [](std::shared_ptr<WebSocketConnection>) -> boost::asio::awaitable<void> { co_return; };
  Application app;
  app.set_extra_allowed_origins({"https://allowed.example"});
  app.mount_websocket("/ide/ws", {handler, {}});
  app.mount_websocket("/gui/ws", {handler, {"session_id"}});
  // The word "secret" in the body is a marker: the loop below searches refused answers for it to
  // show that the handler's data didn't leak.
  app.mount_local("/context/search", [](const HttpRequest&, const RequestTarget&) {
    HttpResponse response;
    response.body = R"({"hits":[{"id":"secret"}]})";
    return response;
  });
  const std::string loopback = "127.0.0.1:65432";
  // Each row gives three expected results because the routes differ: /health still answers a
  // foreign host or a cross-site request without an Origin, where the search and the upgrades give
  // 403. A disallowed origin is refused by all of them.
  struct Case {
    const char* origin;
    const char* sec_fetch_site;
    std::string host;
    unsigned health;  // GET /health
    unsigned search;  // GET /context/search?q=x
    unsigned upgrade;  // both upgrades: 0 when accepted
  };
  const Case cases[] = {
      // Non-browser clients: the IDE extension, tavrel, curl.
      {"", "", loopback, 200, 200, 0},
      {"", "", "localhost:65432", 200, 200, 0},
      {"", "none", loopback, 200, 200, 0},        // typed into the address bar
      {"", "same-origin", loopback, 200, 200, 0},
      // A page's <img> or <script>: no Origin, but marked as another site's.
      {"", "cross-site", loopback, 200, 403, 403},
      {"", "same-site", loopback, 200, 403, 403},
      {"", "CROSS-SITE", loopback, 200, 403, 403},
      // Opaque and browser-page origins, whatever else they send.
      {"null", "", loopback, 403, 403, 403},
      {"null", "cross-site", loopback, 403, 403, 403},
      {"file://", "", loopback, 403, 403, 403},
      {"chrome-extension://abc", "cross-site", loopback, 403, 403, 403},
      {"https://evil.example", "cross-site", loopback, 403, 403, 403},
      // Allowed origins: the panel's own requests come from another site.
      {"vscode-webview://abc", "cross-site", loopback, 200, 200, 0},
      {"http://localhost:5173", "same-site", loopback, 200, 200, 0},
      {"https://allowed.example", "cross-site", loopback, 200, 200, 0},
      // DNS rebinding: a foreign name for 127.0.0.1 reads nobody's data.
      {"", "", "evil.com", 200, 403, 403},
      {"", "", "evil.com:65432", 200, 403, 403},
      {"", "", "", 200, 403, 403},
  };
  for (const Case& c : cases) {
    const std::string label = std::string("origin '") + c.origin + "', Sec-Fetch-Site '" + c.sec_fetch_site +
                              "', host '" + c.host + "'";
    HttpRequest request;
    request.method = "GET";
    request.origin = c.origin;
    request.sec_fetch_site = c.sec_fetch_site;
    request.host = c.host;
    // In this table /health is refused only for a bad origin, so its 200 marks the origin as
    // allowed. With an empty origin there is nothing to echo.
    const bool echoes = c.health == 200 && *c.origin != '\0';
    for (const auto& [target, status] : {std::pair{"/health", c.health}, std::pair{"/context/search?q=x", c.search}}) {
      request.target = target;
      const HttpResponse response = app.respond(request);
      EXPECT_EQ(response.status, status) << target << ", " << label;
      const std::string* echoed = response.header("Access-Control-Allow-Origin");
      if (status == 200 && echoes) {
        // A missing header ends the whole test, later rows included, because the next line reads
        // through the pointer.
        ASSERT_NE(echoed, nullptr) << target << ", " << label;
        EXPECT_EQ(*echoed, c.origin);
      } else {
        EXPECT_EQ(echoed, nullptr) << target << ", " << label;
      }
      if (status == 403) {
        EXPECT_EQ(response.body.find("secret"), std::string::npos);
      }
    }
    // A browser's preflight is refused alike, without the headers that would let it on.
    HttpRequest preflight = request;
    preflight.method = "OPTIONS";
    preflight.target = "/context/search?q=x";
    preflight.access_control_request_method = "GET";
    // Rows without an origin are skipped, as a browser's preflight carries one.
    if (*c.origin != '\0') {
      const HttpResponse answer = app.respond(preflight);
      // The preflight follows the search column: the "null" row expects 403 and no allow header,
      // the vscode-webview row 200 with it.
      EXPECT_EQ(answer.status, c.search == 200 ? 200u : 403u) << "preflight, " << label;
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin") != nullptr, c.search == 200) << "preflight, " << label;
    }
    for (const char* path : {"/ide/ws", "/gui/ws?session_id=s"}) {
      request.target = path;
      const auto target = *parse_request_target(path);
      const WebSocketRoute* route = nullptr;
      const auto refusal = app.check_upgrade(request, target, route);
      // An empty result means the upgrade may go ahead and is mapped to 0, the value the table
      // uses for accepted.
      EXPECT_EQ(refusal ? refusal->status : 0u, c.upgrade) << path << ", " << label;
      if (refusal) {
        EXPECT_EQ(refusal->header("Access-Control-Allow-Origin"), nullptr) << path << ", " << label;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::server
