#pragma once
// The MCP servers a user configured, read from ~/.tavrel/mcp.json in the
// shape the editors and desktop assistants share, so that a block copied from
// a server's README works as it is:
//
//   {"mcpServers": {
//     "files": {"command": "npx", "args": ["-y", "..."], "env": {"TOKEN": "${MY_TOKEN}"}, "cwd": "/tmp"},
//     "docs":  {"url": "https://example.com/mcp", "headers": {"Authorization": "Bearer ${DOCS_KEY}"}},
//     "slow":  {"command": "...", "timeout": 120, "autoApprove": ["read"]}}}
//
// `${VAR}` in `env` and `headers` takes the user's environment (an unset
// variable gives an empty text). Unknown keys are kept and ignored. A file
// that is not JSON is one error naming the file and the line and column; a
// server whose entry is wrong is one error naming it, and the other servers
// are still read. The reader is plain data in, data out: the configuration
// script's `mcp_servers` will be merged over it by the caller
// (merge_mcp_servers), the script's entries winning.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace tavrel::mcp {

inline constexpr std::chrono::seconds kDefaultCallTimeout{60};

struct McpServerConfig {
  std::string name;
  // stdio: the program and its arguments (the program is looked up on PATH).
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // expanded
  std::string cwd;
  // Streamable HTTP: the endpoint and the headers sent with every request.
  std::string url;
  std::map<std::string, std::string> headers;  // expanded
  std::chrono::milliseconds timeout{kDefaultCallTimeout};
  // `"autoApprove": true` approves every tool of the server; a list names tools.
  bool auto_approve_all = false;
  std::vector<std::string> auto_approve;
  // The entry as written (unknown keys included), for whoever needs more.
  boost::json::object raw;

  bool is_stdio() const { return !command.empty(); }
  bool auto_approves(std::string_view tool) const;
};

struct McpConfig {
  std::vector<McpServerConfig> servers;  // in the file's order
  // One text per problem, in the user's words, naming the file and the place.
  std::vector<std::string> errors;

  const McpServerConfig* find(std::string_view name) const;
};

// Looks a variable up in the user's environment; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
std::optional<std::string> process_environment(const std::string& name);

// Replaces each `${NAME}` in `text` with the variable's value.
std::string expand_variables(std::string_view text, const EnvironmentLookup& lookup);

// Reads the configuration from JSON text; `file_name` names it in errors.
McpConfig parse_mcp_config(std::string_view text, std::string_view file_name, const EnvironmentLookup& lookup);
// Reads `path`; a missing file is an empty configuration without error.
McpConfig read_mcp_config(const std::string& path, const EnvironmentLookup& lookup = process_environment);
// ~/.tavrel/mcp.json (the folder created, never the file).
std::string mcp_config_file_path();

// `overrides` (the configuration script's servers) replace the file's servers
// of the same name and add the others; errors of both are kept.
McpConfig merge_mcp_servers(McpConfig base, McpConfig overrides);

}  // namespace tavrel::mcp
