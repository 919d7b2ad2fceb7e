#include "libs/llm/llm.h"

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
[[noreturn]] void not_implemented(const LLM& model, const char* operation) {
  throw NotImplementedError(model.kind().name + " does not implement " + operation);
}
}  // namespace

boost::asio::awaitable<void> LLM::start(StartOptions) {
  not_implemented(*this, "start");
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

// A back-end's stream whose completion goes to the step log once it has
// ended; a stream closed early or failed logs nothing.
template <class Piece>
class LoggedStream final : public Stream<Piece> {
 public:
  LoggedStream(std::unique_ptr<Stream<Piece>> inner, WriteLog write_log, std::string label)
      : inner_(std::move(inner)), write_log_(std::move(write_log)), label_(std::move(label)) {}

  boost::asio::awaitable<std::optional<Piece>> next() override {
    std::optional<Piece> piece;
    try {
      piece = co_await inner_->next();
    } catch (...) {
      done_ = true;
      throw;
    }
    if (piece) {
      if (!done_) add_to_completion(completion_, *piece);
    } else if (!done_) {
      done_ = true;
      write_log_(label_ + completion_);
    }
    co_return piece;
  }

  void close() override {
    done_ = true;
    inner_->close();
  }

 private:
  std::unique_ptr<Stream<Piece>> inner_;
  WriteLog write_log_;
  std::string label_;
  std::string completion_;
  bool done_ = false;
};

template <class Piece>
std::unique_ptr<Stream<Piece>> logged(std::unique_ptr<Stream<Piece>> stream, const WriteLog& write_log,
                                      std::string label) {
  if (!write_log) return stream;
  return std::make_unique<LoggedStream<Piece>>(std::move(stream), write_log, std::move(label));
}

}  // namespace

boost::json::object ModelRequest::body() const {
  if (raw_prompt) return request_params("prompt", boost::json::string(prompt), args);
  return request_params("messages", to_array(messages), args);
}

ModelRequest LLM::prepare(Operation operation, std::optional<std::string> prompt, const ChatMessages* history,
                          const RequestArgs& overrides) const {
  ModelRequest request;
  request.operation = operation;
  RequestArgs defaults = default_args();
  const std::int64_t default_max_tokens = int_arg(defaults, "max_tokens", DEFAULT_MAX_TOKENS);
  request.args = overlay_args(std::move(defaults), overrides);
  request.model = model_arg(request.args, name());
  request.with_functions = operation != Operation::complete;
  if (prompt) request.prompt = std::move(*prompt);
  adapt_request(request);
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
  if (const auto* tools = request.args.if_contains("tools"); tools && tools->is_array() && request.with_functions)
    room += tavrel::count_tokens(request.model, std::string_view(boost::json::serialize(*tools)));
  std::optional<std::string> final_turn;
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
  std::string completion = co_await sender->complete(std::move(request));
  write_to(sender->write_log, label + completion);
  co_return completion;
}

TextStreamPtr LLM::stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                   RequestArgs overrides) {
  std::shared_ptr<ModelTransport> sender;
  try {
    sender = transport();
  } catch (...) {
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
  if (!sender) not_implemented(*this, "stream_complete");
  try {
    ModelRequest request =
        prepare(Operation::stream_complete, std::move(prompt), with_history ? &*with_history : nullptr, overrides);
    write_to(sender->write_log, logged_prompt(request));
    std::string label = completion_label(request);
    return logged(sender->stream_complete(std::move(request)), sender->write_log, std::move(label));
  } catch (...) {
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
}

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
    std::string label = completion_label(request);
    return logged(sender->stream_chat(std::move(request)), sender->write_log, std::move(label));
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

RequestArgs overlay_args(RequestArgs base, const RequestArgs& overrides) {
  for (const auto& [key, value] : overrides) base.insert_or_assign(key, value);
  return base;
}

}  // namespace tavrel
