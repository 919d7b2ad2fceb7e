// Anthropic's Messages API: the request's shape, the streamed events read
// into deltas, the API's failures told in the user's words, and the retries
// of a rate limit or an overloaded API before the reply begins.

#include "libs/llm/anthropic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "libs/llm/errors.h"
#include "libs/llm/request_args.h"
#include "libs/llm/request_stream.h"
#include "libs/util/http/sse.h"
#include "libs/util/logging.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

namespace json = boost::json;

// Pairs of model name prefix and window size in tokens. context_length takes the first prefix that
// matches, so a longer prefix must stand before a shorter one: "claude-2.1" after "claude-2" would
// be given 100000 instead of 200000.
const std::vector<std::pair<std::string, std::int64_t>>& ANTHROPIC_CONTEXT_WINDOWS() {
  static const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"claude-opus-4", 200000},     {"claude-sonnet-4", 200000},   {"claude-haiku-4", 200000},
      {"claude-3-7-sonnet", 200000}, {"claude-3-5-sonnet", 200000}, {"claude-3-5-haiku", 200000},
      {"claude-3-opus", 200000},     {"claude-3-sonnet", 200000},   {"claude-3-haiku", 200000},
      {"claude-2.1", 200000},        {"claude-2", 100000},          {"claude-instant", 100000},
  };
  return table;
}

namespace {

// Used when the configuration gives no window and no prefix in the table matches.
constexpr std::int64_t kUnknownWindow = 100000;
// Anthropic's tokenizer gives more tokens than cl100k_base for the same text;
// until a reply says how many, a quarter more is assumed.
constexpr double kFirstTokenRatio = 1.25;
// Raises the measured ratio a little, so that a prompt somewhat denser than the last one still
// fits; it is also the lowest ratio that learn stores.
constexpr double kRatioMargin = 1.05;
constexpr std::int64_t kRatioMinSample = 200;  // smaller requests are mostly overhead
constexpr const char* kApiVersion = "2023-06-01";
constexpr std::chrono::seconds kRequestTimeout{600};
// Retries come on top of the first attempt, so a rate-limited request is sent at most three times
// and an overloaded one at most four, if no other status comes between.
constexpr int kRateLimitRetries = 2;
constexpr int kOverloadedRetries = 3;
// A server that asks for a longer wait than this makes the request fail at once instead of keeping
// the user waiting.
constexpr std::chrono::seconds kLongestWait{60};
constexpr std::chrono::milliseconds kFirstBackOff{500};

json::object ephemeral() { return {{"type", "ephemeral"}}; }

// A missing key and a value that is not a string both give an empty string, so callers need no
// checks of their own.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool is_blank_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

// Keeps a long API message from flooding the title the user reads: beyond 500 bytes it is cut and
// marked with dots.
std::string bounded(std::string_view text) {
  constexpr std::size_t kMax = 500;
  return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

// OpenAI's function schemas as Anthropic's tools.
json::array tools_of(const RequestArgs& args) {
  json::array tools;
  if (auto functions = functions_arg(args)) {
    for (const auto& f : *functions) {
      if (!f.is_object()) continue;
      const auto& fn = f.get_object();
      json::object tool{{"name", text_of(fn, "name")}};
      if (auto d = text_of(fn, "description"); !d.empty()) tool["description"] = d;
      const json::value* params = fn.if_contains("parameters");
      // Anthropic requires an input schema on a tool, so a function without usable parameters gets
      // one that accepts an object.
      tool["input_schema"] = params && params->is_object() ? *params : json::value(json::object{{"type", "object"}});
      tools.push_back(std::move(tool));
    }
  }
  // Tools already in Anthropic's own form are added unchanged, after the converted functions.
  if (const json::value* own = args.if_contains("tools"); own && own->is_array())
    for (const auto& t : own->get_array()) tools.push_back(t);
  return tools;
}

}  // namespace

// Turns compiled chat messages in OpenAI's shape into a Messages API body. System texts are
// gathered into one separate field, blank messages are dropped, and neighbours of the same role
// are merged into one turn. The cache marks are set once the turns are final, because merging can
// still add blocks to a turn.
json::object anthropic_messages_body(const std::vector<json::object>& compiled, const RequestArgs& args,
                                     std::int64_t thinking_budget) {
  std::string system;
  json::array messages;
  for (const auto& m : compiled) {
    const std::string role = text_of(m, "role");
    std::string text = text_of(m, "content");
    // System messages are collected from anywhere in the list and joined by a blank line, since
    // the API takes the system prompt outside the turns.
    if (role == "system") {
      if (is_blank_text(text)) continue;
      if (!system.empty()) system += "\n\n";
      system += text;
      continue;
    }
    // A function's result is told as the user's turn until tools answer in
    // tool_result blocks.
    if (role == "function" && !is_blank_text(text)) text = "Result of " + text_of(m, "name") + ":\n" + text;
    // The API refuses an empty turn (and a blank text block).
    if (is_blank_text(text)) continue;
    // Roles other than the assistant's, a function's among them, are sent as the user's.
    const char* as = role == "assistant" ? "assistant" : "user";
    json::object block{{"type", "text"}, {"text", text}};
    // Keeps the roles alternating. A user message followed by a function's result becomes one user
    // turn with two text blocks.
    if (!messages.empty() && messages.back().as_object().at("role").as_string() == as) {
      messages.back().as_object().at("content").as_array().push_back(std::move(block));
    } else {
      messages.push_back(json::object{{"role", as}, {"content", json::array{std::move(block)}}});
    }
  }
  // The cache holds the longest marked prefix: the conversation up to the
  // turn before the newest, so that the next turn reads all of it back.
  if (messages.size() >= 2) {
    // Of the turns user, assistant, user, the mark goes on the last block of the assistant's. A
    // turn is created with one block, so back() finds one here.
    auto& blocks = messages[messages.size() - 2].as_object().at("content").as_array();
    blocks.back().as_object()["cache_control"] = ephemeral();
  }

  json::object body;
  body["model"] = model_arg(args, "");
  // The API requires max_tokens, so a default is filled in when the arguments have none.
  body["max_tokens"] = int_arg(args, "max_tokens", DEFAULT_MAX_TOKENS);
  if (!system.empty())
    body["system"] = json::array{json::object{{"type", "text"}, {"text", system}, {"cache_control", ephemeral()}}};
  body["messages"] = std::move(messages);
  json::array tools = tools_of(args);
  if (!tools.empty()) {
    // A mark on the last tool covers the whole list before it. Together with the system prompt and
    // the conversation, this function sets at most three marks.
    if (tools.back().is_object()) tools.back().as_object()["cache_control"] = ephemeral();
    body["tools"] = std::move(tools);
  }
  if (thinking_budget > 0) {
    // Thinking takes no temperature of ours.
    body["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", thinking_budget}};
  } else if (const json::value* t = args.if_contains("temperature"); t && t->is_number()) {
    body["temperature"] = *t;
  }
  // OpenAI's form allows a single string where Anthropic takes a list, so "END" becomes ["END"].
  if (const json::value* stop = args.if_contains("stop"); stop && (stop->is_string() || stop->is_array()))
    body["stop_sequences"] = stop->is_string() ? json::value(json::array{*stop}) : *stop;
  // Runs after the conversion of stop, so an explicit stop_sequences replaces the converted one.
  for (const char* passed : {"top_k", "metadata", "tool_choice", "stop_sequences"})
    if (const json::value* v = args.if_contains(passed)) body[passed] = *v;
  // Set even for a completion asked for as a whole: the reply is read as events in either case,
  // and complete joins the pieces.
  body["stream"] = true;
  return body;
}

namespace {

// Takes the error by its own type, so that the exception pointer keeps it and handlers can still
// catch RateLimitError, Timeout and the others.
template <class E>
std::exception_ptr titled(E error, std::string title) {
  error.with_title(std::move(title));
  return std::make_exception_ptr(std::move(error));
}

// The API's failure (a reply's status or a streamed "error" event) in the
// kinds of errors.h, each with the title the user reads.
std::exception_ptr anthropic_error(int status, const std::string& type, const std::string& api_message,
                                   const std::string& model) {
  // A streamed error has no status and arrives with 0; the checks below then go by type alone. The
  // first match wins, so the specific statuses must stay above the general 4xx case.
  const std::string message = bounded(api_message.empty() ? "HTTP " + std::to_string(status) : api_message);
  if (status == 401 || type == "authentication_error")
    return titled(InvalidRequestError(message, status, type),
                  "Anthropic refused the API key (" + message +
                      "). Set ANTHROPIC_API_KEY in the IDE's settings or the environment, or api_key on "
                      "Anthropic(...) in config.py.");
  if (status == 403 || type == "permission_error")
    return titled(InvalidRequestError(message, status, type),
                  "This Anthropic API key may not make this request: " + message);
  if (status == 404 || type == "not_found_error")
    return titled(InvalidRequestError(message, status, type),
                  "Anthropic does not know the model \"" + model + "\": " + message);
  if (status == 429 || type == "rate_limit_error")
    return titled(RateLimitError(message, status, type),
                  "This Anthropic API key has been rate limited. Please try again in a minute.");
  if (status == 529 || type == "overloaded_error")
    return titled(APIError(message, status, type), "Anthropic's API is overloaded. Please try again in a few minutes.");
  // The code "context_length_exceeded" lets a caller tell an oversized request from other
  // refusals.
  if (status == 413 || type == "request_too_large")
    return titled(InvalidRequestError(message, status, type, "context_length_exceeded"),
                  "The request is too large for Anthropic's API: " + message);
  if ((status >= 400 && status < 500) || type == "invalid_request_error") {
    // Such a refusal comes as an ordinary invalid request, so the message's wording is what sets
    // it apart.
    const bool too_long = message.find("prompt is too long") != std::string::npos;
    return titled(InvalidRequestError(message, status, type, too_long ? "context_length_exceeded" : ""),
                  "Anthropic refused the request: " + message);
  }
  // Reached by 5xx statuses other than 529 and by error types not matched above.
  return titled(APIError(message, status, type), "Anthropic's API failed (" + message + "). Please try again.");
}

// A body that is not the API's JSON, such as a proxy's page, leaves the type empty; the status
// then decides the kind, and the start of the raw body serves as the message.
std::exception_ptr error_from_body(int status, std::string_view body, const std::string& model) {
  std::string type, message;
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    if (auto* e = parsed.get_object().if_contains("error"); e && e->is_object()) {
      type = text_of(e->get_object(), "type");
      message = text_of(e->get_object(), "message");
    }
  }
  if (message.empty()) message = shown_bytes(body.substr(0, 500));
  return anthropic_error(status, type, message, model);
}

// How long to wait before sending again, or no value to fail now: a rate
// limit as long as retry-after says (within a minute), an overloaded API
// with a doubling back-off.
std::optional<std::chrono::milliseconds> retry_wait(int status, const std::optional<std::string>& retry_after,
                                                    int attempt) {
  std::optional<std::chrono::milliseconds> asked;
  if (retry_after) {
    char* end = nullptr;
    const double seconds = std::strtod(retry_after->c_str(), &end);
    // A retry-after given as a date does not parse as a number and is ignored, as are infinite,
    // NaN and negative values. "2.5" gives 2500 ms. The cap of 3600 seconds keeps the conversion
    // to an integer in range; such a wait is still over the limit below.
    if (end != retry_after->c_str() && std::isfinite(seconds) && seconds >= 0)
      asked = std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3600.0) * 1000));
  }
  if (asked && *asked > kLongestWait) return std::nullopt;
  if (status == 429) {
    if (attempt >= kRateLimitRetries) return std::nullopt;
    // Without a usable header a rate limit waits one second before each retry.
    return asked.value_or(std::chrono::seconds(1));
  }
  if (status == 529) {
    if (attempt >= kOverloadedRetries) return std::nullopt;
    // Attempts 0, 1 and 2 wait 500, 1000 and 2000 ms unless the header gave a time; attempt 3 has
    // already failed above.
    return asked.value_or(kFirstBackOff * (1 << attempt));
  }
  // Other statuses are not retried, since they are taken to fail the same way again.
  return std::nullopt;
}

class AnthropicChatStream;

}  // namespace

// What a started model shares with its running replies: the HTTP client, the address and key, and
// the learned token ratio. Streams hold it by shared pointer, so a reply can finish after the
// model object has let go of it. It must itself be owned by a shared_ptr, because chat calls
// shared_from_this.
struct Anthropic::Connection final : ModelTransport, std::enable_shared_from_this<Anthropic::Connection> {
  std::shared_ptr<http::HttpClient> client;
  std::string url;
  std::string key;
  std::string model;
  std::int64_t thinking_budget = 0;
  // Anthropic's tokens per cl100k_base token, as the replies showed.
  double token_ratio = kFirstTokenRatio;

  // Sends the body and returns the response once a 2xx status arrives; failures leave as titled
  // errors. Retries happen only here, before a reply has been handed on, so no text can reach the
  // user twice.
  boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> open(std::string body) {
    for (int attempt = 0;; ++attempt) {
      http::Request request;
      request.method = "POST";
      request.url = url;
      request.timeout = kRequestTimeout;
      if (!key.empty()) request.headers.push_back({"x-api-key", key});
      request.headers.push_back({"anthropic-version", kApiVersion});
      request.headers.push_back({"content-type", "application/json"});
      request.headers.push_back({"accept", "text/event-stream"});
      // Copied rather than moved, because a retry needs the body again.
      request.body = body;
      std::unique_ptr<http::ResponseStream> response;
      try {
        response = co_await client->open(std::move(request));
      } catch (const http::ConnectError& e) {
        std::rethrow_exception(titled(APIConnectionError(e.what()),
                                      "Cannot reach Anthropic's API at " + url + ". Please check your internet "
                                      "connection and the model's api_base."));
      } catch (const http::TimeoutError& e) {
        std::rethrow_exception(
            titled(Timeout(std::string("Request timed out: ") + e.what()), "Anthropic timed out. Please try again."));
      } catch (const http::HttpError& e) {
        std::rethrow_exception(titled(APIConnectionError(std::string("Error communicating with Anthropic: ") + e.what()),
                                      "The request to Anthropic failed. Please try again."));
      }
      const int status = response->status();
      if (status >= 200 && status < 300) co_return response;
      // The error text is read before the decision to retry, because the response is dropped in
      // that branch.
      const std::string text = co_await error_text(*response);
      if (auto wait = retry_wait(status, response->header("retry-after"), attempt)) {
        // Gives up the old response before the wait, so that it is not held open while the timer
        // runs.
        response.reset();
        logger().info("Anthropic answered " + std::to_string(status) + "; sending again in " +
                      std::to_string(wait->count()) + " ms");
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        continue;
      }
      std::rethrow_exception(error_from_body(status, text, model));
    }
  }

  ChatStreamPtr chat(const ModelRequest& request);

  // Runs the same stream as a chat and joins its content. The usage arrives in the last delta and
  // is written through reported_usage when the caller supplied a place for it.
  boost::asio::awaitable<std::string> complete(ModelRequest request) override {
    ChatStreamPtr stream = chat(request);
    std::string text;
    while (auto delta = co_await stream->next()) {
      if (auto* c = delta->if_contains("content"); c && c->is_string()) text += c->get_string();
      if (auto* u = delta->if_contains("usage"); u && u->is_object() && request.reported_usage)
        *request.reported_usage = TokenUsage::from_json(u->get_object());
    }
    co_return text;
  }

  TextStreamPtr stream_complete(ModelRequest request) override;
  ChatStreamPtr stream_chat(ModelRequest request) override { return chat(request); }

  // A reply's counts against our own count of what was sent.
  void learn(std::int64_t sent_by_api, std::int64_t sent_by_us) {
    if (sent_by_us < kRatioMinSample || sent_by_api <= 0) return;
    token_ratio = std::clamp(static_cast<double>(sent_by_api) / static_cast<double>(sent_by_us) * kRatioMargin,
                             kRatioMargin, 2.0);
  }
};

namespace {

// Our own count of the tokens a body sends: its texts and tool schemas.
std::int64_t counted_tokens(const json::object& body) {
  std::int64_t n = 0;
  auto texts = [&](const json::value& blocks) {
    if (!blocks.is_array()) return;
    for (const auto& b : blocks.get_array())
      if (b.is_object()) n += count_tokens("gpt-4", text_of(b.get_object(), "text")) + 4;
  };
  if (const auto* s = body.if_contains("system")) texts(*s);
  if (const auto* m = body.if_contains("messages"); m && m->is_array())
    for (const auto& message : m->get_array()) texts(message.as_object().at("content"));
  // Tools are counted by their JSON text, which includes the schemas.
  if (const auto* t = body.if_contains("tools")) n += count_tokens("gpt-4", to_json_text(*t));
  return n;
}

// The events of one reply, read into deltas.
class AnthropicChatStream final : public RequestStream<ChatDelta> {
 public:
  // Counts and serialises the body but sends nothing; the request goes out at the first pull.
  AnthropicChatStream(std::shared_ptr<Anthropic::Connection> connection, json::object body)
      : connection_(std::move(connection)), sent_by_us_(counted_tokens(body)), body_(to_json_text(body)) {}

 protected:
  // Returns the next delta. Queued deltas go first; otherwise events are read until one yields a
  // delta, since some, such as a ping, yield none.
  boost::asio::awaitable<std::optional<ChatDelta>> pull() override {
    if (!events_) events_.emplace(co_await connection_->open(std::move(body_)));
    while (true) {
      if (!ready_.empty()) {
        ChatDelta delta = std::move(ready_.front());
        ready_.pop_front();
        co_return delta;
      }
      // Checked after the queue, so that the final delta with the usage is delivered before the
      // stream ends.
      if (stopped_) co_return std::nullopt;
      std::optional<http::SseEvent> event;
      try {
        event = co_await events_->next();
      } catch (const http::TimeoutError& e) {
        std::rethrow_exception(
            titled(Timeout(std::string("Request timed out: ") + e.what()), "Anthropic timed out. Please try again."));
      } catch (const http::HttpError& e) {
        throw PayloadError(e.what(), "Anthropic's reply broke off before its end. Please try again.");
      }
      // A connection that closes early must not pass for a complete reply, so an end without
      // message_stop is an error.
      if (!event)
        throw PayloadError("The reply ended without message_stop",
                           "Anthropic's reply broke off before its end. Please try again.");
      read(*event);
    }
  }
  void release() override { events_.reset(); }

 private:
  void read(const http::SseEvent& event) {
    boost::system::error_code ec;
    json::value parsed = json::parse(event.data, ec);
    if (ec || !parsed.is_object())
      std::rethrow_exception(titled(APIError("Invalid streamed event from Anthropic: " + shown_bytes(event.data)),
                                    "Anthropic sent a reply that cannot be read. Please try again."));
    json::object& data = parsed.get_object();
    std::string type = text_of(data, "type");
    // The JSON names its own type; the name on the SSE event is the fallback.
    if (type.empty()) type = event.event;
    if (type == "message_start") {
      // The first event carries the input and cache counts; later usage reports go through the
      // same count.
      if (auto* m = data.if_contains("message"); m && m->is_object())
        if (auto* u = m->get_object().if_contains("usage"); u && u->is_object()) count(u->get_object());
      ready_.push_back(ChatDelta{{"role", "assistant"}});
    } else if (type == "content_block_start") {
      const json::value* b = data.if_contains("content_block");
      if (!b || !b->is_object()) return;
      const json::object& block = b->get_object();
      const std::string kind = text_of(block, "type");
      const std::int64_t index = token_count(data.if_contains("index"));
      if (kind == "tool_use") {
        // Anthropic numbers all blocks of a reply, while tool calls are numbered on their own from
        // 0. With text in block 0 and tools in blocks 1 and 2, the map holds 1 -> 0 and 2 -> 1.
        tool_index_[index] = tools_++;
        // The first delta of a call carries its id and name with empty arguments; the later ones
        // bring pieces of the argument JSON, to be joined by the reader.
        ready_.push_back(ChatDelta{
            {"tool_calls", json::array{json::object{{"index", tool_index_[index]},
                                                    {"id", text_of(block, "id")},
                                                    {"type", "function"},
                                                    {"function", json::object{{"name", text_of(block, "name")},
                                                                              {"arguments", ""}}}}}}});
      } else if (kind == "text") {
        if (auto text = text_of(block, "text"); !text.empty()) ready_.push_back(ChatDelta{{"content", text}});
      } else if (kind == "thinking") {
        if (auto text = text_of(block, "thinking"); !text.empty()) ready_.push_back(ChatDelta{{"thinking", text}});
      }
    } else if (type == "content_block_delta") {
      const json::value* d = data.if_contains("delta");
      if (!d || !d->is_object()) return;
      const json::object& delta = d->get_object();
      const std::string kind = text_of(delta, "type");
      if (kind == "text_delta") {
        ready_.push_back(ChatDelta{{"content", text_of(delta, "text")}});
      } else if (kind == "thinking_delta") {
        ready_.push_back(ChatDelta{{"thinking", text_of(delta, "thinking")}});
      } else if (kind == "signature_delta") {
        ready_.push_back(ChatDelta{{"thinking_signature", text_of(delta, "signature")}});
      } else if (kind == "input_json_delta") {
        auto at = tool_index_.find(token_count(data.if_contains("index")));
        // Pieces for a block that was not announced as a tool_use have no call to belong to and
        // are dropped.
        if (at == tool_index_.end()) return;
        ready_.push_back(ChatDelta{
            {"tool_calls",
             json::array{json::object{{"index", at->second},
                                      {"function", json::object{{"arguments", text_of(delta, "partial_json")}}}}}}});
      }
    } else if (type == "message_delta") {
      // Held back until message_stop, so that the reason leaves together with the final usage.
      if (auto* d = data.if_contains("delta"); d && d->is_object())
        if (auto reason = text_of(d->get_object(), "stop_reason"); !reason.empty()) stop_reason_ = reason;
      if (auto* u = data.if_contains("usage"); u && u->is_object()) count(u->get_object());
    } else if (type == "message_stop") {
      stopped_ = true;
      TokenUsage usage;
      // Anthropic reports cached tokens apart from input_tokens. With 200 uncached, 9000 read and
      // 800 written, the prompt was 10000 tokens.
      usage.input_tokens = uncached_ + cache_read_ + cache_write_;
      usage.output_tokens = output_;
      usage.cache_read_tokens = cache_read_;
      usage.cache_write_tokens = cache_write_;
      // The whole prompt is compared, cached parts included, because our own count covers the full
      // body.
      connection_->learn(usage.input_tokens, sent_by_us_);
      ChatDelta last{{"usage", usage.to_json()}};
      // Anthropic's word for the reason is passed on unchanged.
      if (!stop_reason_.empty()) last["finish_reason"] = stop_reason_;
      ready_.push_back(std::move(last));
    } else if (type == "error") {
      std::string error_type, message;
      if (auto* e = data.if_contains("error"); e && e->is_object()) {
        error_type = text_of(e->get_object(), "type");
        message = text_of(e->get_object(), "message");
      }
      // Status 0 marks an error inside a stream that began with a 2xx reply, so the type selects
      // the message.
      std::rethrow_exception(anthropic_error(0, error_type, message, connection_->model));
    }
    // "ping" and events the API may add later carry nothing for us.
  }

  // The counts of message_start and message_delta: the latest of each.
  void count(const json::object& usage) {
    auto take = [&](const char* key, std::int64_t& into) {
      // A missing or null count keeps the earlier value. A present one replaces it and is not
      // added, because the counts in message_delta are running totals.
      if (const auto* v = usage.if_contains(key); v && !v->is_null()) into = token_count(v);
    };
    take("input_tokens", uncached_);
    take("output_tokens", output_);
    take("cache_read_input_tokens", cache_read_);
    take("cache_creation_input_tokens", cache_write_);
  }

  std::shared_ptr<Anthropic::Connection> connection_;
  std::int64_t sent_by_us_;
  // Moved out when the request is sent, so a stream carries a single request.
  std::string body_;
  std::optional<http::SseStream> events_;
  std::deque<ChatDelta> ready_;
  std::map<std::int64_t, std::int64_t> tool_index_;  // block index -> tool call index
  std::int64_t tools_ = 0;
  std::int64_t uncached_ = 0, output_ = 0, cache_read_ = 0, cache_write_ = 0;
  std::string stop_reason_;
  bool stopped_ = false;
};

// The reply's text alone.
class AnthropicTextStream final : public Stream<std::string> {
 public:
  explicit AnthropicTextStream(ChatStreamPtr chat) : chat_(std::move(chat)) {}
  // Skips deltas without text, such as the opening role, thinking, tool calls and the final usage.
  // An empty string is skipped too, so a caller does not receive empty pieces.
  boost::asio::awaitable<std::optional<std::string>> next() override {
    while (auto delta = co_await chat_->next())
      if (auto* c = delta->if_contains("content"); c && c->is_string() && !c->get_string().empty())
        co_return std::string(c->get_string());
    co_return std::nullopt;
  }
  void close() override { chat_->close(); }

 private:
  ChatStreamPtr chat_;
};

}  // namespace

ChatStreamPtr Anthropic::Connection::chat(const ModelRequest& request) {
  // Thinking is enabled for streamed chats alone. adapt_request raises max_tokens under the same
  // condition; the two must change together, since the API wants max_tokens above the thinking
  // budget.
  const std::int64_t budget = request.operation == ModelRequest::Operation::stream_chat ? thinking_budget : 0;
  return std::make_unique<AnthropicChatStream>(shared_from_this(),
                                               anthropic_messages_body(request.messages, request.args, budget));
}

TextStreamPtr Anthropic::Connection::stream_complete(ModelRequest request) {
  return std::make_unique<AnthropicTextStream>(chat(request));
}

void Anthropic::declare_fields(KindBuilder<Anthropic>& k) {
  k.field(&Anthropic::model, "model").required();
  k.field(&Anthropic::api_key, "api_key").nullable().secret();
  k.field(&Anthropic::api_base, "api_base").nullable();
  k.field(&Anthropic::max_tokens, "max_tokens").nullable();
  // The setting is called context_length in the configuration; the member has another name because
  // a method already uses that one.
  k.field(&Anthropic::own_context_length, "context_length").nullable();
  k.field(&Anthropic::thinking_budget, "thinking_budget").nullable();
}
TAVREL_DEFINE_KIND(Anthropic, "libs.llm.anthropic")

double Anthropic::token_ratio() const { return connection_ ? connection_->token_ratio : kFirstTokenRatio; }

std::int64_t Anthropic::context_length() const {
  std::optional<std::int64_t> window;
  // A configured window takes precedence over the table; zero or a negative value counts as not
  // set.
  if (own_context_length && *own_context_length > 0) window = *own_context_length;
  for (const auto& [prefix, tokens] : ANTHROPIC_CONTEXT_WINDOWS())
    if (!window && model.starts_with(prefix)) window = tokens;
  if (!window) {
    // Warns once per model object, since this method may be called many times.
    if (!warned_unknown_window_) {
      warned_unknown_window_ = true;
      logger().warning("The context window of the model \"" + model + "\" is not known; using " +
                       std::to_string(kUnknownWindow) +
                       " tokens. Set `context_length` on its Anthropic(...) in config.py.");
    }
    window = kUnknownWindow;
  }
  return static_cast<std::int64_t>(static_cast<double>(*window) / token_ratio());
}

// Uses the same encoding as counted_tokens, without which the learned ratio would not apply to
// these counts.
std::int64_t Anthropic::count_tokens(std::string_view text) const { return tavrel::count_tokens("gpt-4", text); }

RequestArgs Anthropic::default_args() const {
  RequestArgs args = LLM::default_args();
  if (max_tokens && *max_tokens > 0) args["max_tokens"] = *max_tokens;
  return args;
}

// Builds a complete connection in a local and stores it last, so that a failure on the way leaves
// connection_ as it was. The key comes from the configuration, then from the options, then from
// the environment. If none has one, the header is left out and the API's refusal tells the user
// what to set.
boost::asio::awaitable<void> Anthropic::start(StartOptions options) {
  auto connection = std::make_shared<Connection>();
  connection->write_log = std::move(options.write_log);
  connection->record_usage = std::move(options.record_usage);
  if (api_key && !api_key->empty()) {
    connection->key = *api_key;
  } else if (options.api_key && !options.api_key->empty()) {
    connection->key = *options.api_key;
  } else if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
    connection->key = env;
  }
  std::string base = api_base && !api_base->empty() ? *api_base : "https://api.anthropic.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  connection->url = base + (base.ends_with("/v1") ? "/messages" : "/v1/messages");
  try {
    // Parsed for the check alone, so that a bad address is reported at the start and not at the
    // first request.
    http::Url::parse(connection->url);
  } catch (const http::HttpError& e) {
    throw std::invalid_argument("The api_base of the Anthropic model \"" + model + "\" is not usable: " + e.what());
  }
  connection->model = model;
  connection->thinking_budget = thinking_budget.value_or(0);
  // The client runs on the executor of the coroutine that starts the model.
  connection->client = std::make_shared<http::HttpClient>(co_await boost::asio::this_coro::executor);
  connection_ = std::move(connection);
}

// Leaves connection_ in place, so replies still running are not cut off.
boost::asio::awaitable<void> Anthropic::stop() { co_return; }

std::shared_ptr<ModelTransport> Anthropic::transport() const {
  // connection_ is empty until start has succeeded, so a request made before that fails here with
  // a clear message.
  if (!connection_) throw std::logic_error("The Anthropic model \"" + model + "\" is used before it was started");
  return connection_;
}

void Anthropic::adapt_request(ModelRequest& request) const {
  // Every request is a chat; a streamed chat's thinking shares the budget
  // that the compilation leaves for the answer.
  request.raw_prompt = false;
  request.model = model;
  request.args["model"] = model;
  // The API counts thinking against max_tokens. With 1024 for the answer and a budget of 4096, the
  // request asks for 5120, which leaves the answer its full 1024.
  if (request.operation == ModelRequest::Operation::stream_chat && thinking_budget && *thinking_budget > 0)
    request.args["max_tokens"] = int_arg(request.args, "max_tokens", DEFAULT_MAX_TOKENS) + *thinking_budget;
}

}  // namespace tavrel
