#include "server/origin_check.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "server/application.h"

namespace tavrel::server {
namespace {

TEST(OriginCheck, LoopbackAndNonWebOriginsPassOthersAreRefused) {
  const std::vector<std::string> extra = {"https://allowed.example"};
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : {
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
       }) {
    EXPECT_EQ(is_allowed_origin(c.origin, extra), c.allowed) << c.origin;
  }
}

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
  setenv("TAVREL_ALLOWED_ORIGINS", " https://a.example , http://b.example:81/,", 1);
  EXPECT_EQ(allowed_origins_from_environment(), (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  unsetenv("TAVREL_ALLOWED_ORIGINS");
  EXPECT_TRUE(allowed_origins_from_environment().empty());
}

TEST(OriginCheck, AnUpgradeFromAForeignWebPageIsRefused) {
  Application app;
  app.mount_websocket("/ide/ws", WebSocketRoute{});
  const auto target = *parse_request_target("/ide/ws");
  const WebSocketRoute* route = nullptr;
  HttpRequest request{"GET", "/ide/ws", "https://evil.example", "", "", "localhost:65432", "", false};
  auto refusal = app.check_upgrade(request, target, route);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403u);
  request.origin = "vscode-webview://x";
  EXPECT_FALSE(app.check_upgrade(request, target, route));
}

}  // namespace
}  // namespace tavrel::server
