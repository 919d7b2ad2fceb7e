/*
 * Turns a call on a model into a prepared request, hands it to the transport, and reports the
 * prompt, the completion and the token usage. prepare merges the arguments, lets the back-end
 * adapt the request, then either finishes a raw prompt or compiles chat messages. complete awaits
 * the whole text and reports in place, while the two streaming calls wrap the transport's stream
 * in a LoggedStream that gathers the pieces and reports at the end. What a call gathers lives in
 * its request or stream, so overlapping calls on one model stay apart.
 */
#include "libs/llm/llm.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/json/serialize.hpp>

#include "libs/llm/request_args.h"
#include "libs/llm/request_stream.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

void LLM::declare_fields(KindBuilder<LLM>& k) {
  k.field(&LLM::requires_api_key, "requires_api_key");
  k.field(&LLM::requires_unique_id, "requires_unique_id");
  k.field(&LLM::requires_write_log, "requires_write_log");
  k.field(&LLM::system_message, "system_message");
}
TAVREL_DEFINE_KIND(LLM, "libs.llm")

namespace {
// Marked noreturn so that count_tokens below can consist of this call alone, without a return
// value.
[[noreturn]] void not_implemented(const LLM& model, const char* operation) {
  throw NotImplementedError(model.kind().name + " does not implement " + operation);
}
}  // namespace

boost::asio::awaitable<void> LLM::start(StartOptions) {
  not_implemented(*this, "start");
  // Unreachable, but it makes the function a coroutine, so the exception surfaces when the result
  // is awaited and not at the call.
  co_return;
}

boost::asio::awaitable<void> LLM::stop() {
  not_implemented(*this, "stop");
  co_return;
}

namespace {

using Operation = ModelRequest::Operation;
using WriteLog = std::function<void(const std::string&)>;

// The step log's two forms: a blank before the newlines for messages and
// chat replies, none for a raw prompt and its text completion.
std::string logged_prompt(const ModelRequest& request) {
  return request.raw_prompt ? "Prompt:\n\n" + request.prompt : "Prompt: \n\n" + format_chat_messages(request.messages);
}

std::string completion_label(const ModelRequest& request) {
  return request.raw_prompt ? "Completion:\n\n" : "Completion: \n\n";
}

void add_to_completion(std::string& completion, const std::string& piece) { completion += piece; }

// Null or absent content adds nothing. A name opens a new line and argument pieces follow without
// a separator: the name f, then the pieces {"a" and :1} log as [tool call] f {"a":1}.
void add_to_completion(std::string& completion, const ChatDelta& delta) {
  if (auto* content = delta.if_contains("content"); content && content->is_string())
    completion.append(content->get_string());
  // Tool calls show in the log as the model wrote them: a line per call.
  const auto* calls = delta.if_contains("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const auto& call : calls->get_array()) {
    const auto* fn = call.is_object() ? call.get_object().if_contains("function") : nullptr;
    if (!fn || !fn->is_object()) continue;
    if (auto* name = fn->get_object().if_contains("name"); name && name->is_string())
      completion += "\n[tool call] " + std::string(name->get_string()) + " ";
    if (auto* args = fn->get_object().if_contains("arguments"); args && args->is_string())
      completion.append(args->get_string());
  }
}

using RecordUsage = std::function<void(const std::string&, const TokenUsage&)>;

// What a call sent, as our own count: every message and its overhead, or the prompt.
std::int64_t counted_input(const ModelRequest& request) {
  if (request.raw_prompt) return count_tokens(request.model, request.prompt);
  std::int64_t n = 0;
  for (const auto& m : request.messages) {
    // Content that is missing, null or not text adds just the overhead: two messages of 10 and 5
    // tokens count as 15 plus twice TOKENS_PER_MESSAGE.
    const boost::json::value* content = m.if_contains("content");
    if (content && content->is_string()) n += count_tokens(request.model, std::string_view(content->get_string()));
    n += TOKENS_PER_MESSAGE;
  }
  return n;
}

// The cache counts stay 0. For a chat stream the completion includes the tool calls as logged, so
// they count as output.
TokenUsage estimated_usage(const ModelRequest& request, const std::string& completion) {
  TokenUsage usage;
  usage.input_tokens = counted_input(request);
  usage.output_tokens = count_tokens(request.model, completion);
  usage.estimated = true;
  return usage;
}

// What a stream's end tells: the completion to the step log, the tokens to
// record_usage (the server's "usage" delta, else our own count). A stream
// closed early or failed tells nothing.
struct StreamEnd {
  WriteLog write_log;
  std::string label;
  RecordUsage record_usage;
  std::string model;
  ModelRequest request;  // for the estimate; its messages only
};

// Passes each piece on unchanged while keeping a copy of its text. done_ guards the report: it is
// set at the end, on failure and on close, and whichever comes first decides whether anything is
// reported.
template <class Piece>
class LoggedStream final : public Stream<Piece> {
 public:
  LoggedStream(std::unique_ptr<Stream<Piece>> inner, StreamEnd end) : inner_(std::move(inner)), end_(std::move(end)) {}

  boost::asio::awaitable<std::optional<Piece>> next() override {
    std::optional<Piece> piece;
    try {
      piece = co_await inner_->next();
    } catch (...) {
      // Without this, a consumer that calls next again after a failure and gets no value would
      // have the partial text reported as a finished completion.
      done_ = true;
      throw;
    }
    if (piece) {
      if (!done_) {
        add_to_completion(completion_, *piece);
        // Only chat deltas can carry "usage", so a text stream is reported with our own estimate.
        // If several deltas carry it, the last one wins.
        if constexpr (std::is_same_v<Piece, ChatDelta>) {
          if (auto* u = piece->if_contains("usage"); u && u->is_object()) usage_ = TokenUsage::from_json(u->get_object());
        }
      }
    } else if (!done_) {
      // Set before the callbacks run, so another next after the end does not report a second time.
      done_ = true;
      write_to(end_.write_log, end_.label + completion_);
      if (end_.record_usage) end_.record_usage(end_.model, usage_ ? *usage_ : estimated_usage(end_.request, completion_));
    }
    co_return piece;
  }

  void close() override {
    done_ = true;
    inner_->close();
  }

 private:
  std::unique_ptr<Stream<Piece>> inner_;
  StreamEnd end_;
  std::string completion_;
  std::optional<TokenUsage> usage_;
  bool done_ = false;
};

template <class Piece>
std::unique_ptr<Stream<Piece>> logged(std::unique_ptr<Stream<Piece>> stream, const ModelTransport& sender,
                                      const ModelRequest& request) {
  if (!sender.write_log && !sender.record_usage) return stream;
  StreamEnd end{sender.write_log, completion_label(request), sender.record_usage, request.model, {}};
  // Copies just the fields counted_input reads, and only when usage is wanted, since the message
  // list can be long. The arguments are left out.
  if (sender.record_usage) {
    end.request.raw_prompt = request.raw_prompt;
    end.request.model = request.model;
    end.request.prompt = request.prompt;
    end.request.messages = request.messages;
  }
  return std::make_unique<LoggedStream<Piece>>(std::move(stream), std::move(end));
}

}  // namespace

boost::json::object ModelRequest::body() const {
  if (raw_prompt) return request_params("prompt", boost::json::string(prompt), args);
  return request_params("messages", to_array(messages), args);
}

// The order matters: the arguments are merged first, adapt_request may then change the model, the
// flags or the prompt, and only after that are they used to cut or compile. A null history means
// there are no earlier messages.
ModelRequest LLM::prepare(Operation operation, std::optional<std::string> prompt, const ChatMessages* history,
                          const RequestArgs& overrides) const {
  ModelRequest request;
  request.operation = operation;
  RequestArgs defaults = default_args();
  // Read before defaults is moved from; it is the fallback when max_tokens is looked up in the
  // merged arguments below.
  const std::int64_t default_max_tokens = int_arg(defaults, "max_tokens", DEFAULT_MAX_TOKENS);
  request.args = overlay_args(std::move(defaults), overrides);
  request.model = model_arg(request.args, name());
  request.with_functions = operation != Operation::complete;
  if (prompt) request.prompt = std::move(*prompt);
  adapt_request(request);
  // A raw prompt returns here with messages empty: history is left out, and functions and tools
  // reserve no room.
  if (request.raw_prompt) {
    if (request.cut_raw_prompt)
      request.prompt = prune_raw_prompt_from_top(request.model, context_length(), request.prompt,
                                                 int_arg(request.args, "max_tokens", default_max_tokens));
    return request;
  }
  const std::int64_t max_tokens = int_arg(request.args, "max_tokens", default_max_tokens);
  std::optional<boost::json::array> functions;
  if (request.with_functions) functions = functions_arg(request.args);
  // Tool schemas take room in the window as function schemas do.
  std::int64_t room = max_tokens;
  // The schemas are counted as serialized JSON, so a max_tokens of 1000 with tools of 300 tokens
  // reserves 1300. The tavrel:: is needed because the member count_tokens hides the free function
  // here.
  if (const auto* tools = request.args.if_contains("tools"); tools && tools->is_array() && request.with_functions)
    room += tavrel::count_tokens(request.model, std::string_view(boost::json::serialize(*tools)));
  std::optional<std::string> final_turn;
  // The optional still holds a value after its text was moved out, so it tells whether a prompt
  // was given. The text comes from request.prompt to include what adapt_request changed.
  if (prompt) final_turn = request.prompt;
  request.messages = compile_chat_messages(request.model, history, context_length(), room, final_turn,
                                           functions, system_message);
  return request;
}

boost::asio::awaitable<std::string> LLM::complete(std::string prompt, std::optional<ChatMessages> with_history,
                                                  RequestArgs overrides) {
  std::shared_ptr<ModelTransport> sender = transport();
  if (!sender) not_implemented(*this, "complete");
  ModelRequest request =
      prepare(Operation::complete, std::move(prompt), with_history ? &*with_history : nullptr, overrides);
  write_to(sender->write_log, logged_prompt(request));
  std::string label = completion_label(request);
  // The request is moved into the transport, so the estimate needs its own copy. The copy is taken
  // after reported_usage is set: both then share one slot, and counts the transport stores there
  // are seen here.
  std::optional<ModelRequest> counted;
  if (sender->record_usage) {
    request.reported_usage = std::make_shared<std::optional<TokenUsage>>();
    counted = request;
  }
  // If this throws, neither the completion nor its usage is reported; the prompt is already
  // logged.
  std::string completion = co_await sender->complete(std::move(request));
  write_to(sender->write_log, label + completion);
  if (counted)
    sender->record_usage(counted->model, *counted->reported_usage ? **counted->reported_usage
                                                                  : estimated_usage(*counted, completion));
  co_return completion;
}

// Failures in opening the transport or preparing the request come back as a FailedStream, so the
// consumer meets them in the stream like those of the model itself.
TextStreamPtr LLM::stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                   RequestArgs overrides) {
  std::shared_ptr<ModelTransport> sender;
  try {
    sender = transport();
  } catch (...) {
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
  // Stands outside both try blocks, so a model without a transport throws at the call instead of
  // returning a failed stream.
  if (!sender) not_implemented(*this, "stream_complete");
  try {
    ModelRequest request =
        prepare(Operation::stream_complete, std::move(prompt), with_history ? &*with_history : nullptr, overrides);
    write_to(sender->write_log, logged_prompt(request));
    // The request is copied into the transport, not moved, because logged still reads its label,
    // model and messages.
    TextStreamPtr stream = logged(sender->stream_complete(request), *sender, request);
    return stream;
  } catch (...) {
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
}

// Works as stream_complete does, but without a prompt, so no final turn is added and the
// conversation is just the given messages.
ChatStreamPtr LLM::stream_chat(std::optional<ChatMessages> messages, RequestArgs overrides) {
  std::shared_ptr<ModelTransport> sender;
  try {
    sender = transport();
  } catch (...) {
    return std::make_unique<FailedStream<ChatDelta>>(std::current_exception());
  }
  if (!sender) not_implemented(*this, "stream_chat");
  try {
    ModelRequest request = prepare(Operation::stream_chat, std::nullopt, messages ? &*messages : nullptr, overrides);
    write_to(sender->write_log, logged_prompt(request));
    ChatStreamPtr stream = logged(sender->stream_chat(request), *sender, request);
    return stream;
  } catch (...) {
    return std::make_unique<FailedStream<ChatDelta>>(std::current_exception());
  }
}

std::int64_t LLM::count_tokens(std::string_view) const { not_implemented(*this, "count_tokens"); }

RequestArgs LLM::default_args() const {
  RequestArgs args = DEFAULT_ARGS();
  args["model"] = name();
  return args;
}

RequestArgs LLM::request_args(const RequestArgs& overrides) const { return overlay_args(default_args(), overrides); }

// Clamps to 0 through 1e15 and drops fractions: -5 gives 0, 12.7 gives 12, and a string or null
// gives 0.
std::int64_t token_count(const boost::json::value* v) {
  constexpr double kMax = 1e15;  // a server's count, never trusted to fit
  if (!v) return 0;
  if (v->is_int64()) return std::clamp<std::int64_t>(v->get_int64(), 0, static_cast<std::int64_t>(kMax));
  // Limited as a double before the cast, since an unsigned value may exceed what int64 can hold.
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<double>(static_cast<double>(v->get_uint64()), kMax));
  if (v->is_double()) return static_cast<std::int64_t>(std::clamp(v->get_double(), 0.0, kMax));
  return 0;
}

boost::json::object TokenUsage::to_json() const {
  return {{"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"cache_read_tokens", cache_read_tokens},
          {"cache_write_tokens", cache_write_tokens},
          {"estimated", estimated}};
}

TokenUsage TokenUsage::from_json(const boost::json::object& usage) {
  auto count = [&](const char* key) -> std::int64_t { return token_count(usage.if_contains(key)); };
  TokenUsage u;
  u.input_tokens = count("input_tokens");
  u.output_tokens = count("output_tokens");
  u.cache_read_tokens = count("cache_read_tokens");
  u.cache_write_tokens = count("cache_write_tokens");
  const auto* e = usage.if_contains("estimated");
  // Anything but a JSON true, including a missing member, reads as false.
  u.estimated = e && e->is_bool() && e->get_bool();
  return u;
}

// Overlaying max_tokens 20 and a new stop on model a and max_tokens 10 gives model a, max_tokens
// 20, stop. A null override replaces the value too; it does not remove the key.
RequestArgs overlay_args(RequestArgs base, const RequestArgs& overrides) {
  for (const auto& [key, value] : overrides) base.insert_or_assign(key, value);
  return base;
}

}  // namespace tavrel
