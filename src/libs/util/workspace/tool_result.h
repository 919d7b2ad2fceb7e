#pragma once
// What a workspace tool gives back to the model. A failure is a result too:
// the model reads the message and may try again, so nothing here throws for
// bad arguments.

#include <string>

namespace tavrel::workspace {

struct ToolResult {
  std::string text;
  bool is_error = false;
};

inline ToolResult tool_error(std::string message) { return {std::move(message), true}; }

}  // namespace tavrel::workspace
