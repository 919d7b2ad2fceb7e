/*
 * Joins the tool-call pieces of a streamed chat reply into whole calls. add() takes one delta at a
 * time and files its pieces in calls_ by index, while last_index_ carries the current call over to
 * pieces that name none. Text is measured before it is appended, and passing a limit throws
 * APIError. calls() copies out what has been gathered, so it gives whole calls only after the last
 * delta.
 */
#include "libs/llm/tool_call_assembly.h"

#include <algorithm>
#include <string_view>

#include "libs/llm/errors.h"

namespace tavrel {

namespace json = boost::json;

namespace {

std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace

bool ToolCallAssembler::add(const ChatDelta& delta) {
  if (auto reason = text_member(delta, "finish_reason")) finish_reason_ = std::string(*reason);
  const json::value* pieces = delta.if_contains("tool_calls");
  if (!pieces || pieces->is_null()) return false;
  if (!pieces->is_array()) throw APIError("Invalid response object from API: \"tool_calls\" is not a list");
  for (const json::value& value : pieces->get_array()) {
    if (!value.is_object()) throw APIError("Invalid response object from API: a tool call is not an object");
    const json::object& piece = value.get_object();
    // A piece without an index continues the call before it (some servers
    // leave it out when they call one tool).
    std::int64_t index = last_index_.value_or(0);
    if (const json::value* i = piece.if_contains("index"); i && i->is_int64()) index = i->get_int64();
    // Boost.JSON parses a whole number as uint64 only when it is too big for int64, so this caps
    // such indices at 1073741824.
    if (const json::value* i = piece.if_contains("index"); i && i->is_uint64())
      index = static_cast<std::int64_t>(std::min<std::uint64_t>(i->get_uint64(), 1u << 30));
    // Only a new index counts against the limit: with 64 calls open, a 65th index throws while
    // pieces for the first 64 still go through.
    if (!calls_.contains(index) && calls_.size() >= kMaxCalls)
      throw APIError("The model called more than " + std::to_string(kMaxCalls) + " tools in one reply");
    last_index_ = index;
    ToolCall& call = calls_[index];
    // An empty id in a later piece must not wipe the one already stored.
    if (auto id = text_member(piece, "id"); id && !id->empty()) call.id = std::string(*id);
    const json::value* function = piece.if_contains("function");
    if (!function || !function->is_object()) continue;
    const json::object& fn = function->get_object();
    // The name comes whole in the first piece; a server that splits it is
    // joined like the arguments.
    if (auto name = text_member(fn, "name")) {
      if (call.name.size() + name->size() > kMaxNameBytes)
        throw APIError("The model's tool name passed " + std::to_string(kMaxNameBytes) + " bytes");
      call.name += *name;
    }
    if (auto arguments = text_member(fn, "arguments")) {
      // The total runs over all calls of the reply, so they share the 4 MiB.
      argument_bytes_ += arguments->size();
      if (argument_bytes_ > kMaxArgumentBytes)
        throw APIError("The model's tool-call arguments passed " + std::to_string(kMaxArgumentBytes / (1024 * 1024)) +
                       " MiB");
      call.arguments += *arguments;
    }
  }
  return true;
}

std::vector<ToolCall> ToolCallAssembler::calls() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [index, call] : calls_) {
    out.push_back(call);
    // The fallback goes into the copy, leaving calls_ as the server sent it.
    if (out.back().id.empty()) out.back().id = "call_" + std::to_string(index);
  }
  return out;
}

}  // namespace tavrel
