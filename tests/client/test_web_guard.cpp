// Who the page's server lets in: the token, the Host and Origin checks, and
// the fixed list of files, as a table of requests.
#include "client/web_guard.h"

#include <set>

#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

// Thirty-two lowercase hex digits, the length and alphabet that TokensAreLongAndFresh demands of
// make_web_token. Two rows of the table are cut from this text by hand: the wrong token changes
// its last digit from f to e, and the short one keeps its first 16 digits. Change them together.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// The Host and Origin texts in the table spell this number out, so it can't change alone. The near
// misses build on it: 43211 is its neighbour, and 432100 begins with all its digits, which a check
// of the prefix alone would let through.
constexpr std::uint16_t kPort = 43210;

// A request that owns its texts (WebRequest only views them).
struct Request {
  std::string method;
  std::string target;
  std::string host;
  // Absent and "null" are different inputs: a plain GET without an Origin is let in, while the
  // text "null", which browsers send for an opaque origin, is refused. A WebSocket request without
  // one is refused too.
  std::optional<std::string> origin;
  bool websocket = false;

  // The result points into this object's strings, so the Request must outlive it. The table's
  // vector keeps its rows alive through the loop, and in get(...).view() the temporary lasts until
  // the full expression, with the call in it, has ended.
  WebRequest view() const {
    return WebRequest{method, target, host,
                      origin ? std::optional<std::string_view>(*origin) : std::nullopt, websocket};
  }
};

struct RequestCase {
  std::string what;
  Request request;
  WebVerdict expected;
  std::string_view file = {};  // ServeFile: the file's name
};

// The defaults describe a request with the right Host and no Origin, so a row spells out just what
// it varies. The method is fixed to GET, which is why the POST rows build their Request directly.
Request get(std::string target, std::string host = "127.0.0.1:43210",
            std::optional<std::string> origin = std::nullopt, bool websocket = false) {
  return Request{"GET", std::move(target), std::move(host), std::move(origin), websocket};
}

// Some rows have two things wrong and so fix which verdict wins. An unknown path without the token
// is Forbidden, not NotFound, and a POST without it is Forbidden, not BadMethod: a caller who may
// not enter learns nothing about paths or methods.
TEST(WebGuard, DecidesTable) {
  // The row with "/?x=" + t puts this whole text into the value of x, so a search for "token="
  // anywhere in the target would wrongly find it.
  const std::string t = "token=" + std::string(kToken);
  // The token stands last here, so root + "0" makes it 33 digits long, and root + "&token=bad"
  // adds a second parameter of the same name.
  const std::string root = "/?" + t;
  const std::string ws = "/ws?" + t;
  const std::vector<RequestCase> cases = {
      {"the page", get(root), WebVerdict::ServeFile, "index.html"},
      {"the page by name localhost", get(root, "localhost:43210"), WebVerdict::ServeFile, "index.html"},
      {"LOCALHOST in capitals", get(root, "LOCALHOST:43210"), WebVerdict::ServeFile, "index.html"},
      {"a script of the page", get("/app.js?" + t), WebVerdict::ServeFile, "app.js"},
      {"a library", get("/lib/marked.js?" + t), WebVerdict::ServeFile, "lib/marked.js"},
      {"token among other parameters", get("/style.css?v=2&" + t + "&x"), WebVerdict::ServeFile, "style.css"},
      {"the page's own origin", get(root, "127.0.0.1:43210", "http://127.0.0.1:43210"), WebVerdict::ServeFile,
       "index.html"},
      {"the WebSocket", get(ws, "127.0.0.1:43210", "http://127.0.0.1:43210", true), WebVerdict::OpenWebSocket},

      // Token
      {"no token", get("/"), WebVerdict::Forbidden},
      {"no token for a file", get("/app.js"), WebVerdict::Forbidden},
      {"empty token", get("/?token="), WebVerdict::Forbidden},
      {"wrong token", get("/?token=0123456789abcdef0123456789abcdee"), WebVerdict::Forbidden},
      {"token cut short", get("/?token=0123456789abcdef"), WebVerdict::Forbidden},
      {"token with more after it", get(root + "0"), WebVerdict::Forbidden},
      {"token twice, one wrong", get(root + "&token=bad"), WebVerdict::Forbidden},
      {"token in another parameter's value", get("/?x=" + t), WebVerdict::Forbidden},
      {"WebSocket without token", get("/ws", "127.0.0.1:43210", "http://127.0.0.1:43210", true),
       WebVerdict::Forbidden},
      {"unknown path without token", get("/etc/passwd"), WebVerdict::Forbidden},

      // Host: another name for this address (DNS rebinding) or another port
      {"missing Host", get(root, ""), WebVerdict::Forbidden},
      {"foreign host name", get(root, "evil.example:43210"), WebVerdict::Forbidden},
      {"host name ending in localhost", get(root, "notlocalhost:43210"), WebVerdict::Forbidden},
      {"other loopback address", get(root, "127.0.0.2:43210"), WebVerdict::Forbidden},
      {"no port", get(root, "127.0.0.1"), WebVerdict::Forbidden},
      {"another port", get(root, "127.0.0.1:43211"), WebVerdict::Forbidden},
      {"port with more digits", get(root, "127.0.0.1:432100"), WebVerdict::Forbidden},

      // Origin: only the page's own
      {"another site", get(root, "127.0.0.1:43210", "https://evil.example"), WebVerdict::Forbidden},
      {"another port's page", get(root, "127.0.0.1:43210", "http://127.0.0.1:8080"), WebVerdict::Forbidden},
      {"https for the same host", get(root, "127.0.0.1:43210", "https://127.0.0.1:43210"), WebVerdict::Forbidden},
      {"the other loopback name", get(root, "127.0.0.1:43210", "http://localhost:43210"), WebVerdict::Forbidden},
      {"opaque origin", get(root, "127.0.0.1:43210", "null"), WebVerdict::Forbidden},
      {"WebSocket from another site", get(ws, "127.0.0.1:43210", "http://evil.example", true),
       WebVerdict::Forbidden},
      {"WebSocket naming no origin", get(ws, "127.0.0.1:43210", std::nullopt, true), WebVerdict::Forbidden},

      // Allowed callers asking for what is not there
      {"a file not on the list", get("/secret.txt?" + t), WebVerdict::NotFound},
      {"a path that climbs", get("/../../etc/passwd?" + t), WebVerdict::NotFound},
      {"an encoded climb", get("/lib/%2e%2e/%2e%2e/etc/passwd?" + t), WebVerdict::NotFound},
      {"the folder of the libraries", get("/lib/?" + t), WebVerdict::NotFound},
      {"the file's name without its folder", get("/marked.js?" + t), WebVerdict::NotFound},
      {"index.html by name", get("/index.html?" + t), WebVerdict::NotFound},
      {"the WebSocket path without upgrade", get(ws), WebVerdict::NotFound},
      {"upgrade on the page's path", get(root, "127.0.0.1:43210", "http://127.0.0.1:43210", true),
       WebVerdict::NotFound},
      {"POST", Request{"POST", root, "127.0.0.1:43210", std::nullopt, false}, WebVerdict::BadMethod},
      {"POST without token", Request{"POST", "/", "127.0.0.1:43210", std::nullopt, false}, WebVerdict::Forbidden},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure, since the checks below have the same line number
    // for every row.
    SCOPED_TRACE(c.what);
    const WebDecision d = check_web_request(c.request.view(), kToken, kPort);
    EXPECT_EQ(d.verdict, c.expected);
    // The file is compared for ServeFile rows alone; for the other verdicts the table says nothing
    // about d.file. The ASSERT guards the dereference after it and ends the whole test on a null,
    // not just this row.
    if (c.expected == WebVerdict::ServeFile) {
      ASSERT_NE(d.file, nullptr);
      EXPECT_EQ(d.file->file_name, c.file);
    }
  }
}

TEST(WebGuard, EmptyTokenOpensNothing) {
  // A run that failed to make its token must not serve everyone.
  EXPECT_EQ(check_web_request(get("/?token=").view(), "", kPort).verdict, WebVerdict::Forbidden);
  // Here the parameter is missing, while the request above carries an empty one, which a plain
  // comparison would find equal to the empty expected token.
  EXPECT_EQ(check_web_request(get("/").view(), "", kPort).verdict, WebVerdict::Forbidden);
}

TEST(WebGuard, FilesAreFixedNamesInsideTheFolder) {
  std::set<std::string_view> names;
  for (const WebFile* f = web_files_begin(); f != web_files_end(); ++f) {
    SCOPED_TRACE(std::string(f->url_path));
    // insert reports false in second for a name already in the set, so two entries for one file
    // fail here.
    EXPECT_TRUE(names.insert(f->file_name).second);
    // With no ".." and no leading slash, a name joined to the page's folder stays below it.
    EXPECT_EQ(f->file_name.find(".."), std::string_view::npos);
    EXPECT_NE(f->file_name.front(), '/');
    EXPECT_FALSE(f->content_type.empty());
    // Compares addresses, not contents: the lookup must lead back to this very entry. Two entries
    // with the same url_path would fail, as the lookup can return just one of them.
    EXPECT_EQ(find_web_file(f->url_path), f);
  }
  // Only the files that load others carry the token to them.
  EXPECT_TRUE(find_web_file("/")->carries_token);
  EXPECT_TRUE(find_web_file("/app.js")->carries_token);
  EXPECT_FALSE(find_web_file("/lib/purify.js")->carries_token);
}

TEST(WebGuard, QueryParameters) {
  // %41 is the escape for A, so the value comes back decoded. The lines below separate a name
  // without "=", which gives an empty value, from a name that is not there, which gives nullopt.
  EXPECT_EQ(query_parameter("/?a=1&token=x%41y", "token"), "xAy");
  EXPECT_EQ(query_parameter("/?token", "token"), "");
  EXPECT_EQ(query_parameter("/?tokens=1", "token"), std::nullopt);
  EXPECT_EQ(query_parameter("/", "token"), std::nullopt);
  // A repeated name gives nullopt even when both values agree, so no choice between first and last
  // is ever made.
  EXPECT_EQ(query_parameter("/?token=a&token=a", "token"), std::nullopt);
  EXPECT_EQ(query_parameter("/?token=abc#frag", "token"), "abc");
}

TEST(WebGuard, TokensAreLongAndFresh) {
  const std::string a = make_web_token();
  const std::string b = make_web_token();
  EXPECT_EQ(a.size(), 32u);
  // find_first_not_of returns npos when it meets no other character, so capitals would fail too.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrel::client
