/*
 * Declares the serialized fields of chat messages and builds the JSON object sent to a model API.
 * to_dict starts from the plain fields, and later blocks overwrite or erase earlier keys, so their
 * order matters.
 */
#include "core/records/chat.h"

#include <algorithm>

#include <boost/json/array.hpp>

namespace tavrel {

void FunctionCall::declare_fields(KindBuilder<FunctionCall>& k) {
  k.field(&FunctionCall::name, "name").required();
  k.field(&FunctionCall::arguments, "arguments").required();
}
TAVREL_DEFINE_KIND(FunctionCall, "core")

void ChatMessage::declare_fields(KindBuilder<ChatMessage>& k) {
  k.field(&ChatMessage::role, "role").required().literals({"assistant", "user", "system", "function"});
  k.field(&ChatMessage::content, "content");
  k.field(&ChatMessage::name, "name");
  k.field(&ChatMessage::summary, "summary").required();
  k.field(&ChatMessage::function_call, "function_call");
}
TAVREL_DEFINE_KIND(ChatMessage, "core")

boost::json::object ChatMessage::to_dict(bool with_functions) const {
  boost::json::object d;
  d["role"] = role;
  d["content"] = content.value_or("");
  if (name) d["name"] = *name;
  if (function_call) {
    std::string fn = function_call->name;
    // Strips spaces from the name, so "read file" is sent as "readfile"; the stored name is
    // unchanged.
    fn.erase(std::remove(fn.begin(), fn.end(), ' '), fn.end());
    d["function_call"] = boost::json::object{{"name", fn}, {"arguments", function_call->arguments}};
  }
  if (!_tool_calls.empty()) {
    boost::json::array calls;
    for (const ToolCall& call : _tool_calls)
      calls.push_back(boost::json::object{{"id", call.id},
                                          {"type", "function"},
                                          {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    // A turn that only calls tools sends null instead of the "" set above.
    if (!content || content->empty()) d["content"] = nullptr;
    d["tool_calls"] = std::move(calls);
  }
  // Replaces the role copied above, whatever it was.
  if (_tool_call_id) {
    d["role"] = "tool";
    d["tool_call_id"] = *_tool_call_id;
    d.stable_erase("name");
  }
  // Tests the member role, not d["role"]; tool_calls and tool_call_id are kept even without
  // functions.
  if (!with_functions) {
    if (role == "function") d["role"] = "assistant";
    d.stable_erase("name");
    d.stable_erase("function_call");
  }
  return d;
}

}  // namespace tavrel
