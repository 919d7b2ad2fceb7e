#pragma once
// Tool calls for models without tool support: the model writes each call in
// its reply as
//
//   <tool_call>
//   {"name": "read_file", "arguments": {"path": "src/main.py"}}
//   </tool_call>
//
// the form that the instruction-tuned local models (Qwen, Hermes, Llama
// fine-tunes) were trained on, so even small ones keep to it. The reader is
// lenient with what they get wrong: a name given as an attribute
// (<tool_call name="read_file">{"path": ...}</tool_call>), code fences around
// the JSON, trailing commas, single quotes, a closing tag missing at the end
// of the reply or before the next call, several calls in one reply. A call
// that still cannot be read is answered with a correction the agent sends
// back.

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::tool_calls {

struct ToolDescription {
  std::string name;
  std::string description;
  boost::json::object parameters;  // JSON Schema of the arguments
};

// The system-prompt text that explains the format and lists the tools.
std::string text_protocol_prompt(const std::vector<ToolDescription>& tools);

struct TextToolCall {
  std::string name;
  boost::json::object arguments;
};

struct ParsedReply {
  std::string text;                   // the reply without its tool calls
  std::vector<TextToolCall> calls;    // in the reply's order
  std::vector<std::string> problems;  // one per call that could not be read
};

struct ParseLimits {
  std::size_t max_calls = 16;
  std::size_t max_call_bytes = 2 * 1024 * 1024;
};

// Reads the tool calls of a whole reply. With `known_tools` given, a call of
// another name is a problem naming the tools there are.
ParsedReply parse_tool_calls(std::string_view reply, const std::vector<std::string>& known_tools = {},
                             const ParseLimits& limits = {});

// The message sent back to the model for the problems of one reply:
// "Your tool call could not be read: ..." and the format again.
std::string correction_message(const std::vector<std::string>& problems);

}  // namespace tavrel::tool_calls
