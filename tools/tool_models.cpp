// tavrel-tool model: runs one request of a model back-end, as a session would,
// against whatever server its settings name (the stand-ins of e2e/standins):
//   {"kind": "OpenAI" | "Anthropic" | "ProxyServer" | "MaybeProxyOpenAI" | "GGML",
//    "fields": {...}, "api_key": text, "unique_id": text,
//    "operation": "stream_chat" | "complete" | "stream_complete",
//    "messages": [{"role": ..., "content": ...}], "prompt": text, "args": {...},
//    "close_after": n}
//   -> {"pieces": [...], "logs": [...], "error": null | {"kind": ..., "message": ..., "title": ...}}
// "close_after" closes a stream after that many pieces; an error's "title" is
// what a session's history entry would show.

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "core/error_titles.h"
#include "libs/llm/llm.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

namespace json = boost::json;

// With a fallback, an absent or null member takes it; without one, both are rejected. A value of
// another type is rejected either way, so "prompt": 5 fails instead of becoming empty.
std::string text_member(const json::object& input, const char* name, const char* fallback = nullptr) {
  const json::value* v = input.if_contains(name);
  if ((!v || v->is_null()) && fallback) return fallback;
  if (!v || !v->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" must be a string");
  return std::string(v->get_string());
}

json::value run_model(const json::object& input) {
  const KindInfo* kind = LLM::kind_info().find_derived(text_member(input, "kind"));
  if (!kind) throw std::invalid_argument("\"kind\" must name a model");
  const json::value* fields = input.if_contains("fields");
  auto model = std::dynamic_pointer_cast<LLM>(kind->build_from_json(fields ? *fields : json::value(json::object())));

  ChatMessages messages;
  if (const json::value* list = input.if_contains("messages"); list && list->is_array()) {
    for (const auto& m : list->get_array()) {
      std::string content(m.at("content").as_string());
      messages.emplace_back(std::string(m.at("role").as_string()), content, content);
    }
  }
  RequestArgs args;
  if (const json::value* a = input.if_contains("args"); a && a->is_object()) args = a->get_object();
  const std::string operation = text_member(input, "operation", "stream_chat");
  const std::string prompt = text_member(input, "prompt", "");
  std::int64_t close_after = -1;
  if (const json::value* c = input.if_contains("close_after"); c && c->is_int64()) close_after = c->get_int64();

  json::array pieces, logs;
  json::value error = nullptr;
  StartOptions options;
  if (const json::value* key = input.if_contains("api_key"); key && key->is_string())
    options.api_key = std::string(key->get_string());
  options.unique_id = text_member(input, "unique_id", "tool");
  options.write_log = [&logs](const std::string& text) { logs.emplace_back(text); };
  PostHogLogger telemetry;  // the local event log; sends only with POSTHOG_API_KEY set
  options.capture_event = [&telemetry](const std::string& event, const json::object& properties) {
    telemetry.capture_event(event, properties);
  };

  boost::asio::io_context io;
  auto body = [&]() -> boost::asio::awaitable<void> {
    co_await model->start(std::move(options));
    if (operation == "complete") {
      std::string text = co_await model->complete(prompt, messages, args);
      pieces.emplace_back(text);
    } else if (operation == "stream_complete") {
      auto stream = model->stream_complete(prompt, messages, args);
      while (auto piece = co_await stream->next()) {
        pieces.emplace_back(*piece);
        if (static_cast<std::int64_t>(pieces.size()) == close_after) break;
      }
    } else {
      auto stream = model->stream_chat(messages, args);
      while (auto piece = co_await stream->next()) {
        pieces.emplace_back(std::move(*piece));
        if (static_cast<std::int64_t>(pieces.size()) == close_after) break;
      }
    }
    co_await model->stop();
  };
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    if (e)
      error = json::object{{"kind", exception_kind(e)}, {"message", exception_title(e)}, {"title", get_error_title(e)}};
  });
  io.run();
  return json::object{{"pieces", std::move(pieces)}, {"logs", std::move(logs)}, {"error", std::move(error)}};
}

const ToolCommand model_command("model", "one request of a model back-end (see tool_models.cpp)", run_model);

}  // namespace
}  // namespace tavrel::tool
