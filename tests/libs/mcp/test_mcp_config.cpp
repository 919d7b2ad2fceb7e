// mcp.json as users copy it from servers' READMEs, and as they get it wrong.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "libs/mcp/mcp_config.h"

namespace tavrel::mcp {
namespace {

// A fixed environment, so the results do not depend on the machine the tests run on. Names outside
// the map, such as UNSET, give no value.
EnvironmentLookup fake_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    static const std::map<std::string, std::string> env{{"TOKEN", "s3cret"}, {"HOST", "example.com"}};
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Mixes what Tavrel reads with keys it does not know, both inside an entry and beside mcpServers;
// the unknown ones must not cause errors.
TEST(McpConfig, ReadsStdioAndHttpServersInTheCommonShape) {
  McpConfig config = parse_mcp_config(R"({
    "mcpServers": {
      "files": {"command": "npx", "args": ["-y", "server", "/tmp"], "env": {"KEY": "${TOKEN}", "PORT": 8080},
                "cwd": "/tmp", "timeout": 1.5, "autoApprove": ["read_file"], "disabled": false, "type": "stdio"},
      "docs": {"url": "https://${HOST}/mcp", "headers": {"Authorization": "Bearer ${TOKEN}${UNSET}"}, "autoApprove": true}
    },
    "somethingElse": 1
  })", "mcp.json", fake_environment());
  // The message is evaluated only when the check fails, and then the list has a first element.
  ASSERT_TRUE(config.errors.empty()) << config.errors.front();
  ASSERT_EQ(config.servers.size(), 2u);
  const McpServerConfig& files = config.servers[0];
  EXPECT_EQ(files.name, "files");
  EXPECT_TRUE(files.is_stdio());
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "server", "/tmp"}));
  EXPECT_EQ(files.env.at("KEY"), "s3cret");
  // Given as a number in the file; environment values are texts, so it is converted.
  EXPECT_EQ(files.env.at("PORT"), "8080");
  EXPECT_EQ(files.cwd, "/tmp");
  // The file gives seconds, fractions allowed: 1.5 becomes 1500 ms.
  EXPECT_EQ(files.timeout, std::chrono::milliseconds(1500));
  // A list approves just the tools it names, while the plain true of the docs server below
  // approves any name.
  EXPECT_TRUE(files.auto_approves("read_file"));
  EXPECT_FALSE(files.auto_approves("write_file"));
  EXPECT_TRUE(files.raw.contains("disabled"));  // kept, ignored

  const McpServerConfig& docs = *config.find("docs");
  EXPECT_FALSE(docs.is_stdio());
  EXPECT_EQ(docs.url, "https://${HOST}/mcp");  // only env and headers take variables
  // TOKEN is filled in and UNSET, which has no value, leaves nothing behind.
  EXPECT_EQ(docs.headers.at("Authorization"), "Bearer s3cret");
  // The entry sets no timeout, so the default applies.
  EXPECT_EQ(docs.timeout, kDefaultCallTimeout);
  EXPECT_TRUE(docs.auto_approves("anything"));
}

// Each broken entry stands beside a good one, which must survive, and yields exactly one error
// naming the file, the server and the fault.
TEST(McpConfig, AWrongEntryCostsOnlyItsServer) {
  struct Case {
    const char* entry;
    const char* error;
  };
  const Case cases[] = {
      {R"("x")", "the entry must be an object"},
      {R"({})", "it needs a \"command\""},
      {R"({"command": "a", "url": "http://b"})", "both a \"command\" and a \"url\""},
      {R"({"command": 5})", "\"command\" must be a text"},
      {R"({"command": "a", "args": "b c"})", "\"args\" must be a list of texts"},
      {R"({"command": "a", "env": {"K": {"v": 1}}})", "\"env\": \"K\" must be a text"},
      {R"({"command": "a", "timeout": 0})", "\"timeout\" must be a number of seconds above 0"},
      {R"({"command": "a", "timeout": "60"})", "\"timeout\" must be a number of seconds above 0"},
      {R"({"url": "http://a", "headers": ["x"]})", "\"headers\" must be an object of texts"},
  };
  for (const Case& c : cases) {
    // Pasted in as raw JSON, so an entry may be something other than an object: the first case
    // gives "bad": "x".
    std::string text = std::string(R"({"mcpServers": {"good": {"command": "ok"}, "bad": )") + c.entry + "}}";
    McpConfig config = parse_mcp_config(text, "/home/u/.tavrel/mcp.json", fake_environment());
    ASSERT_EQ(config.errors.size(), 1u) << c.entry;
    // The path given to the parser comes back in the message, which tells the user which file to
    // open.
    EXPECT_NE(config.errors[0].find("/home/u/.tavrel/mcp.json: server \"bad\": "), std::string::npos) << config.errors[0];
    EXPECT_NE(config.errors[0].find(c.error), std::string::npos) << config.errors[0];
    ASSERT_EQ(config.servers.size(), 1u) << c.entry;
    EXPECT_EQ(config.servers[0].name, "good");
  }
}

// A syntax error leaves no part of the file usable, so unlike a wrong entry it costs all the
// servers.
TEST(McpConfig, AFileThatIsNotJsonIsOneErrorNamingThePlace) {
  struct Case {
    const char* text;
    const char* place;
  };
  // In the first case the comma before the closing brace is on the third line of the text. Its
  // exact column is left open.
  const Case cases[] = {
      {"{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\",}\n  }\n}", "line 3, column"},
      {"{\"mcpServers\": {}} trailing", "line 1, column"},
      {"", "line 1, column 1"},
  };
  for (const Case& c : cases) {
    McpConfig config = parse_mcp_config(c.text, "mcp.json", fake_environment());
    ASSERT_EQ(config.errors.size(), 1u) << c.text;
    EXPECT_TRUE(config.servers.empty());
    EXPECT_EQ(config.errors[0].rfind("mcp.json is not valid JSON (", 0), 0u) << config.errors[0];
    EXPECT_NE(config.errors[0].find(c.place), std::string::npos) << config.errors[0];
  }
  // Valid JSON of the wrong shape is one error too, whether the whole file is a list or mcpServers
  // is.
  EXPECT_EQ(parse_mcp_config("[]", "mcp.json", fake_environment()).errors.size(), 1u);
  EXPECT_EQ(parse_mcp_config(R"({"mcpServers": []})", "mcp.json", fake_environment()).errors.size(), 1u);
  // An object without mcpServers is fine and simply configures nothing.
  McpConfig none = parse_mcp_config("{}", "mcp.json", fake_environment());
  EXPECT_TRUE(none.errors.empty());
  EXPECT_TRUE(none.servers.empty());
}

// Having no configuration file is a normal state, so it must not be reported as an error.
TEST(McpConfig, MissingFileIsAnEmptyConfiguration) {
  McpConfig config = read_mcp_config("/nonexistent/tavrel/mcp.json");
  EXPECT_TRUE(config.errors.empty());
  EXPECT_TRUE(config.servers.empty());
}

TEST(McpConfig, VariablesExpandOnceAndUnclosedOnesStayAsWritten) {
  auto env = fake_environment();
  // TOKEN becomes s3cret and UNSET becomes nothing, which gives a + s3cret + b + c.
  EXPECT_EQ(expand_variables("a${TOKEN}b${UNSET}c", env), "as3cretbc");
  EXPECT_EQ(expand_variables("${TOKEN", env), "${TOKEN");
  // Without braces the dollar sign is ordinary text, so values that contain one are left alone.
  EXPECT_EQ(expand_variables("$TOKEN", env), "$TOKEN");
}

// Both sources define b, and the one passed second must replace the other.
TEST(McpConfig, TheScriptsServersWinOverTheFile) {
  McpConfig file = parse_mcp_config(R"({"mcpServers": {"a": {"command": "file-a"}, "b": {"command": "file-b"}}})",
                                    "mcp.json", fake_environment());
  McpConfig script = parse_mcp_config(R"({"mcpServers": {"b": {"command": "script-b"}, "c": {"url": "http://c"}}})",
                                      "config.py", fake_environment());
  McpConfig merged = merge_mcp_servers(file, script);
  // Two and two servers make three, because b is replaced and not listed twice.
  ASSERT_EQ(merged.servers.size(), 3u);
  // Servers named in just one of the sources are kept as they are.
  EXPECT_EQ(merged.find("a")->command, "file-a");
  EXPECT_EQ(merged.find("b")->command, "script-b");
  EXPECT_EQ(merged.find("c")->url, "http://c");
}

}  // namespace
}  // namespace tavrel::mcp
