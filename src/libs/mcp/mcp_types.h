#pragma once
// What an MCP server offers and answers, read from its JSON into plain
// structs. Everything comes from a process or a host we do not control:
// readers never trust a field's presence or type (a missing text is empty, a
// wrong one too) and keep the message as written in `raw` for what they skip.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavrel::mcp {

// Protocol versions we speak, newest first; the first is the one we ask for.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
bool is_supported_protocol_version(const std::string& version);

// A failure of an MCP server or of the connection to it, in the user's words.
class McpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered a request with a JSON-RPC error.
class McpRpcError : public McpError {
 public:
  McpRpcError(std::string what, long long code, std::string message)
      : McpError(std::move(what)), code(code), message(std::move(message)) {}
  long long code;
  std::string message;
};

// The server did not answer within the request's time limit.
class McpTimeoutError : public McpError {
 public:
  using McpError::McpError;
};

namespace rpc_error {
inline constexpr long long kParseError = -32700;
inline constexpr long long kInvalidRequest = -32600;
inline constexpr long long kMethodNotFound = -32601;
inline constexpr long long kInvalidParams = -32602;
inline constexpr long long kInternalError = -32603;
}  // namespace rpc_error

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  boost::json::object input_schema;
  std::optional<boost::json::object> output_schema;
  boost::json::object annotations;
  boost::json::object raw;
};

// One piece of a tool's result or of a prompt's message.
struct Content {
  std::string type;       // "text", "image", "audio", "resource", "resource_link", or the server's own
  std::string text;       // text; a text resource's text
  std::string data;       // image and audio: base64; a blob resource's blob
  std::string mime_type;
  std::string uri;        // resource, resource_link
  std::string name;       // resource_link
  boost::json::object raw;
};

struct ToolResult {
  std::vector<Content> content;
  std::optional<boost::json::value> structured_content;
  bool is_error = false;
};

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  boost::json::object raw;
};

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  boost::json::object raw;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  bool is_text = true;
  std::string text;  // is_text
  std::string blob;  // base64, !is_text
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
  boost::json::object raw;
};

struct PromptMessage {
  std::string role;
  Content content;
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};

// A server's text made fit for the log, which may be a terminal: control
// characters (escape sequences included) become \xNN, at most `limit` bytes.
std::string log_safe(std::string_view text, std::size_t limit = 4000);

// Readers of the server's JSON. `server` names it in errors.
std::string text_field(const boost::json::object& o, std::string_view key);
Tool read_tool(const boost::json::object& o);
Content read_content(const boost::json::value& v);
ToolResult read_tool_result(const boost::json::value& result, const std::string& server);
Resource read_resource(const boost::json::object& o);
ResourceTemplate read_resource_template(const boost::json::object& o);
std::vector<ResourceContents> read_resource_contents(const boost::json::value& result, const std::string& server);
Prompt read_prompt(const boost::json::object& o);
PromptResult read_prompt_result(const boost::json::value& result, const std::string& server);

}  // namespace tavrel::mcp
