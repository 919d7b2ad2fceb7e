#pragma once
// Chat messages exchanged with language models.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "models/record.h"

namespace tavrel {

class FunctionCall : public RecordBase<FunctionCall, TavrelBaseModel> {
 public:
  TAVREL_KIND(FunctionCall)
  std::string name;
  std::string arguments;  // JSON text exactly as the model produced it
  static void declare_fields(KindBuilder<FunctionCall>& k);
};

// A model's call of a tool (OpenAI's "tool_calls"): the call's id, the
// tool's name and its JSON arguments as the model wrote them.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

class ChatMessage : public RecordBase<ChatMessage, TavrelBaseModel> {
 public:
  TAVREL_KIND(ChatMessage)
  ChatMessage() = default;
  ChatMessage(std::string r, std::optional<std::string> c, std::string s)
      : role(std::move(r)), content(std::move(c)), summary(std::move(s)) {}
  ChatMessage(std::string r, std::optional<std::string> c, std::string s, std::string n)
      : role(std::move(r)), content(std::move(c)), name(std::move(n)), summary(std::move(s)) {}

  std::string role;  // "assistant", "user", "system" or "function"; "tool" for a tool's result
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::string summary;
  std::optional<FunctionCall> function_call;

  // Tool turns live in the running step that made them, never in a saved
  // history: an assistant turn's calls, and the call a "tool" turn answers.
  std::vector<ToolCall> _tool_calls;
  std::optional<std::string> _tool_call_id;

  static void declare_fields(KindBuilder<ChatMessage>& k);

  // The form sent to a model API.
  boost::json::object to_dict(bool with_functions) const;
};

using ChatMessages = std::vector<ChatMessage>;

}  // namespace tavrel
