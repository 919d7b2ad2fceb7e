#pragma once
// The model interface every language-model back-end implements.
//
// A model is a record (its declared fields form its JSON form); the
// operations are virtual. `name` and `context_length` must be supplied by
// every concrete model; the other operations fail with NotImplementedError
// unless a model provides them.
//
// Streams are pulled: `co_await stream->next()` gives the next piece, or no
// value at the end; a failure of the model is thrown from `next()`. The
// consumer may stop at any piece: `close()` (or destroying the stream)
// releases whatever the stream holds, such as the HTTP response. Several
// requests may be in flight on one model, so requests keep their state in
// their stream, never in the model.
//
// A back-end that sends requests (OpenAI, the proxy, a local server) leaves
// the three requests to this base: the arguments, the compiled messages, the
// step log of the prompt and of the completion, the body, and failures
// reaching the consumer from the stream. The back-end says where its request
// differs (adapt_request) and supplies the transport that start opened, which
// sends a prepared request and reads its reply. A new vendor (and what a
// request carries, such as tool calls) goes into ModelRequest and a transport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/records/chat.h"
#include "libs/util/text/errors.h"
#include "models/record.h"

namespace tavrel {

// One piece of a streamed chat reply: may hold "role", "content" (text or
// null) and "function_call" ({"name": piece, "arguments": piece}, either
// optional). Consumers append "content" when present and not null, and join
// the function call's "name" and "arguments" pieces in arrival order.
//
// Every back-end gives the rest of a reply in the same keys:
//   "tool_calls"  [{"index": n, "id": text, "function": {"name": piece,
//                 "arguments": piece}}], OpenAI's form; ToolCallAssembler
//                 (tool_call_assembly.h) joins them
//   "thinking"    a piece of the model's reasoning, never part of the answer
//   "thinking_signature"  the signature that closes a thinking block
//   "usage"       once, at the end: the call's token counts (TokenUsage)
using ChatDelta = boost::json::object;

// The tokens one model call sent and received. `estimated` when the server
// gave no counts and they are our own.
struct TokenUsage {
  std::int64_t input_tokens = 0;        // sent, cached ones included
  std::int64_t output_tokens = 0;       // received
  std::int64_t cache_read_tokens = 0;   // of the sent ones, read from the server's cache
  std::int64_t cache_write_tokens = 0;  // of the sent ones, written to it
  bool estimated = false;

  boost::json::object to_json() const;
  // A "usage" delta's counts; absent members count 0.
  static TokenUsage from_json(const boost::json::object& usage);
};

// A server's token count: a whole number of 0 or more; anything else 0.
std::int64_t token_count(const boost::json::value* count);

// Request arguments: model name, sampling settings, "functions", ... as sent.
using RequestArgs = boost::json::object;

template <class Piece>
class Stream {
 public:
  virtual ~Stream() = default;
  // The next piece, or no value once the stream has ended (or was closed).
  virtual boost::asio::awaitable<std::optional<Piece>> next() = 0;
  // Ends the stream early and releases what it holds; safe to call twice.
  // Destroying a stream closes it too.
  virtual void close() = 0;
};

using ChatStream = Stream<ChatDelta>;
using TextStream = Stream<std::string>;
using ChatStreamPtr = std::unique_ptr<ChatStream>;
using TextStreamPtr = std::unique_ptr<TextStream>;

// What `start` receives, all by name. The SDK fills the first three from the
// model's requires_* fields; models ignore what they do not use.
struct StartOptions {
  // The user's secret for `requires_api_key`: may be empty or missing when the
  // user has none (or the IDE did not answer).
  std::optional<std::string> api_key;
  std::optional<std::string> unique_id;           // the IDE's unique id
  std::function<void(const std::string&)> write_log;  // appends to the current history node's logs
  // Sends a telemetry event (the session's PostHogLogger::capture_event);
  // without it, models only log what they would report.
  std::function<void(const std::string& event, const boost::json::object& properties)> capture_event;
  boost::json::object options;                    // any further options
  // Told the tokens of every model call once it has ended, with the name of
  // the model that answered.
  std::function<void(const std::string& model, const TokenUsage& usage)> record_usage;
};

// A request as the base prepares it for a back-end's transport.
struct ModelRequest {
  enum class Operation { complete, stream_complete, stream_chat };
  Operation operation = Operation::stream_chat;
  RequestArgs args;   // default_args() overlaid by the caller's arguments
  // What the back-end may change before the messages are compiled
  // (adapt_request): the model they are compiled for (the "model" argument
  // unless changed), whether the "functions" argument counts in the
  // compilation (not for `complete`), and whether the prompt goes alone to a
  // text-completions API, cut to the window first when `cut_raw_prompt`.
  std::string model;
  bool with_functions = false;
  bool raw_prompt = false;
  bool cut_raw_prompt = false;
  std::string prompt;                          // complete and stream_complete
  std::vector<boost::json::object> messages;   // compiled; empty for a raw prompt
  // Where a transport's `complete` puts the server's token counts when the
  // reply has them (the base counts them itself otherwise); may be null.
  std::shared_ptr<std::optional<TokenUsage>> reported_usage;

  // {"messages": [...] or "prompt": text, then the arguments in their order}.
  boost::json::object body() const;
};

// What a back-end's start opened (its HTTP client, server and key) and what
// sends a prepared request on it. Shared by the model's requests, which may
// overlap; a stream keeps it alive while it reads.
class ModelTransport {
 public:
  virtual ~ModelTransport() = default;
  // The whole completion text.
  virtual boost::asio::awaitable<std::string> complete(ModelRequest request) = 0;
  // The completion's text pieces, the stream opening the request at its first piece.
  virtual TextStreamPtr stream_complete(ModelRequest request) = 0;
  // The reply's deltas as the server sends them.
  virtual ChatStreamPtr stream_chat(ModelRequest request) = 0;

  // The step log (StartOptions::write_log), for a back-end that writes one.
  std::function<void(const std::string&)> write_log;
  // StartOptions::record_usage: the base tells it each call's tokens, the
  // server's counts when a "usage" delta came, its own estimate otherwise.
  std::function<void(const std::string& model, const TokenUsage& usage)> record_usage;
};

class LLM : public RecordBase<LLM, TavrelBaseModel> {
 public:
  TAVREL_KIND(LLM)

  std::optional<std::string> requires_api_key;
  bool requires_unique_id = false;
  bool requires_write_log = false;
  // A Mustache template; rendered and placed by compile_chat_messages.
  std::optional<std::string> system_message;

  static void declare_fields(KindBuilder<LLM>& k);

  // The model's name, as used for token counting and as the request's model.
  virtual std::string name() const = 0;
  // The context window in tokens, as count_tokens counts them.
  virtual std::int64_t context_length() const = 0;

  virtual boost::asio::awaitable<void> start(StartOptions options);
  virtual boost::asio::awaitable<void> stop();

  // The three requests below send through transport(); without one they
  // fail as not implemented. Models that answer otherwise (one that hands
  // requests to another model, a scripted one) override them.
  //
  // The whole completion of `prompt` (the final user turn) after `with_history`.
  virtual boost::asio::awaitable<std::string> complete(std::string prompt, std::optional<ChatMessages> with_history,
                                                       RequestArgs args);
  // The same completion in pieces.
  virtual TextStreamPtr stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                        RequestArgs args);
  // A chat reply to `messages`, in deltas.
  virtual ChatStreamPtr stream_chat(std::optional<ChatMessages> messages, RequestArgs args);

  virtual std::int64_t count_tokens(std::string_view text) const;

  // A fresh mapping: DEFAULT_ARGS with "model" set to name(); models add their own changes.
  virtual RequestArgs default_args() const;

  // default_args() overlaid by the caller's arguments, the caller winning.
  RequestArgs request_args(const RequestArgs& overrides) const;

 protected:
  // What start opened; null for a model that sends no requests of its own.
  // Throws when the model is used before it was started.
  virtual std::shared_ptr<ModelTransport> transport() const { return nullptr; }
  // Where this back-end's request differs from the base's preparation.
  virtual void adapt_request(ModelRequest&) const {}

 private:
  ModelRequest prepare(ModelRequest::Operation operation, std::optional<std::string> prompt,
                       const ChatMessages* history, const RequestArgs& overrides) const;
};
using LLMPtr = std::shared_ptr<LLM>;

// `base` overlaid by `overrides` in order: a key already in `base` keeps its
// place and takes the new value; new keys are appended.
RequestArgs overlay_args(RequestArgs base, const RequestArgs& overrides);

}  // namespace tavrel
