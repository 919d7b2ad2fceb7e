// Reading mcp.json: a wrong entry costs only that server, never the others.

#include "libs/mcp/mcp_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/stream_parser.hpp>

#include "libs/util/paths.h"

namespace tavrel::mcp {
namespace json = boost::json;

namespace {

// A problem with one server's entry, in the user's words.
class EntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns the text of mcp.json into a list of servers and a list of error texts. The small readers
// at the top check one field each and throw EntryError; read_server combines them into one entry,
// and parse_mcp_config catches the error per entry, so the remaining entries are still read.
// Failures of the file as a whole return early with one error and no servers. Variables are
// expanded through the lookup passed in, so parsing doesn't touch the process environment itself.
std::string text_of(const json::string& s) { return std::string(s.data(), s.size()); }

// Missing, null and "" all give an empty text, so a caller can't tell them apart: "command": ""
// counts as no command.
std::string read_text_field(const json::object& entry, std::string_view key) {
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw EntryError("\"" + std::string(key) + "\" must be a text");
  return text_of(v->get_string());
}

// Stricter than the map reader: a number in the list is refused, not turned into text, and ${NAME}
// stays as written.
std::vector<std::string> read_text_list(const json::object& entry, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw EntryError("\"" + std::string(key) + "\" must be a list of texts");
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) throw EntryError("\"" + std::string(key) + "\" must be a list of texts");
    out.push_back(text_of(item.get_string()));
  }
  return out;
}

std::map<std::string, std::string> read_text_map(const json::object& entry, std::string_view key,
                                                 const EnvironmentLookup& lookup) {
  std::map<std::string, std::string> out;
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) throw EntryError("\"" + std::string(key) + "\" must be an object of texts");
  for (const auto& [name, value] : v->get_object()) {
    // Numbers and booleans are common in copied blocks ("PORT": 8080): they mean their text.
    std::string text;
    // A parsed integer is stored as int64 when it fits and as uint64 only above that range, so
    // both are needed. 8080 becomes "8080"; a fraction, null, list or object is refused.
    if (value.is_string()) text = text_of(value.get_string());
    else if (value.is_int64()) text = std::to_string(value.get_int64());
    else if (value.is_uint64()) text = std::to_string(value.get_uint64());
    else if (value.is_bool()) text = value.get_bool() ? "true" : "false";
    else throw EntryError("\"" + std::string(key) + "\": \"" + std::string(name) + "\" must be a text");
    out[std::string(name)] = expand_variables(text, lookup);
  }
  return out;
}

// Stops at the first problem, so an entry yields at most one error.
McpServerConfig read_server(std::string name, const json::value& value, const EnvironmentLookup& lookup) {
  if (!value.is_object()) throw EntryError("the entry must be an object");
  const json::object& entry = value.get_object();
  McpServerConfig server;
  server.name = std::move(name);
  // Copied before any expansion: raw still shows ${NAME} where env and headers hold the value.
  server.raw = entry;
  server.command = read_text_field(entry, "command");
  server.args = read_text_list(entry, "args");
  server.env = read_text_map(entry, "env", lookup);
  server.cwd = read_text_field(entry, "cwd");
  server.url = read_text_field(entry, "url");
  server.headers = read_text_map(entry, "headers", lookup);
  // The two tests are equal when both fields are empty or both are filled, which are the two wrong
  // cases; the inner choice tells them apart.
  if (server.command.empty() == server.url.empty())
    throw EntryError(server.command.empty() ? "it needs a \"command\" (a program to start) or a \"url\""
                                            : "it has both a \"command\" and a \"url\"; give one");
  if (const json::value* t = entry.if_contains("timeout"); t && !t->is_null()) {
    // Seconds, as the common key means; fractions allowed.
    double seconds = -1;
    // A value that isn't a number leaves -1 and fails the same check as a negative one. Writing
    // !(seconds > 0) would refuse a NaN too. The upper bound is one day; 1.5 becomes 1500 ms.
    if (t->is_number()) seconds = t->to_number<double>();
    if (!(seconds > 0) || seconds > 24 * 3600) throw EntryError("\"timeout\" must be a number of seconds above 0");
    server.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  // true or false sets the flag and leaves the list empty; other values must be a list of texts or
  // the whole entry is refused.
  if (const json::value* a = entry.if_contains("autoApprove"); a && !a->is_null()) {
    if (a->is_bool()) server.auto_approve_all = a->get_bool();
    else server.auto_approve = read_text_list(entry, "autoApprove");
  }
  return server;
}

// 1-based line and column of a byte offset.
std::string place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

bool McpServerConfig::auto_approves(std::string_view tool) const {
  if (auto_approve_all) return true;
  // Names must match exactly, case included; with the flag off and an empty list nothing is
  // approved.
  for (const std::string& t : auto_approve) {
    if (t == tool) return true;
  }
  return false;
}

// The pointer leads into the servers vector: it is valid only while this config lives and its list
// isn't changed. Null when no name matches.
const McpServerConfig* McpConfig::find(std::string_view name) const {
  for (const McpServerConfig& s : servers) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<std::string> process_environment(const std::string& name) {
  // A variable set to nothing gives an empty text, not nullopt. The value is copied because
  // getenv's pointer may not survive a later change of the environment.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// One pass from left to right; an inserted value isn't scanned again, so a ${...} inside it stays
// text. With X=1, "a${X}b${Y" gives "a1b${Y": the name is the part between the braces, i jumps
// past the closing one, and the unclosed rest is copied as it is.
std::string expand_variables(std::string_view text, const EnvironmentLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t end = text.find('}', i + 2);
      if (end != std::string_view::npos) {
        std::string name(text.substr(i + 2, end - i - 2));
        if (auto value = lookup(name)) out += *value;
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

McpConfig parse_mcp_config(std::string_view text, std::string_view file_name, const EnvironmentLookup& lookup) {
  McpConfig config;
  const std::string file(file_name);
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how much it took. finish() then
  // turns a text that broke off into an error, and anything left over counts as extra data. The
  // same count gives the place in the message.
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    config.errors.push_back(file + " is not valid JSON (" + place_of(text, used) + "): " + ec.message() +
                            ". No MCP server of it is started.");
    return config;
  }
  json::value root = parser.release();
  if (!root.is_object()) {
    config.errors.push_back(file + " must hold an object with \"mcpServers\". No MCP server of it is started.");
    return config;
  }
  const json::value* servers = root.get_object().if_contains("mcpServers");
  // A file without "mcpServers", or with null there, is a valid configuration with no servers.
  if (!servers || servers->is_null()) return config;
  if (!servers->is_object()) {
    config.errors.push_back(file + ": \"mcpServers\" must be an object of servers by name. No MCP server of it is started.");
    return config;
  }
  for (const auto& [name, value] : servers->get_object()) {
    std::string server_name(name);
    try {
      if (server_name.empty()) throw EntryError("a server needs a name");
      // The server is added only once read_server has returned, so a refused entry leaves an error
      // and no half-filled server.
      config.servers.push_back(read_server(server_name, value, lookup));
    } catch (const EntryError& e) {
      config.errors.push_back(file + ": server \"" + server_name + "\": " + e.what() + ". It is not started.");
    }
  }
  return config;
}

McpConfig read_mcp_config(const std::string& path, const EnvironmentLookup& lookup) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    McpConfig config;
    // Only a file that exists but won't open is an error. The error_code overload keeps exists()
    // from throwing; if the check itself fails, the file counts as missing.
    if (std::filesystem::exists(path, ec)) config.errors.push_back(path + " cannot be read.");
    return config;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mcp_config(text.str(), path, lookup);
}

std::string mcp_config_file_path() { return getGlobalFolderPath() + "/mcp.json"; }

// A match replaces the whole entry at its old position; fields of the two aren't mixed. Base [a,
// b] with overrides [b, c] gives a, the new b, then c.
McpConfig merge_mcp_servers(McpConfig base, McpConfig overrides) {
  for (McpServerConfig& s : overrides.servers) {
    bool replaced = false;
    for (McpServerConfig& b : base.servers) {
      if (b.name == s.name) {
        // Copied, not moved, because the loop goes on and may find the same name again.
        b = s;
        replaced = true;
      }
    }
    if (!replaced) base.servers.push_back(std::move(s));
  }
  for (std::string& e : overrides.errors) base.errors.push_back(std::move(e));
  return base;
}

}  // namespace tavrel::mcp
