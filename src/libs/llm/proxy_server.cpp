/*
 * Sends a chat or completion request to the proxy as one JSON POST and hands the reply back whole,
 * as text pieces or as chat deltas. `start` has to run first: it builds the Connection that
 * requests and streams then share, so a stream made before `stop` can still finish after it. The
 * streaming calls compile and log the prompt at once, but send nothing until their first piece is
 * pulled. Their set-up failures also wait for that first pull, while `complete` throws to its
 * awaiter.
 */
#include "libs/llm/proxy_server.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "libs/llm/model_settings.h"
#include "libs/llm/openai.h"
#include "libs/llm/request_args.h"
#include "libs/llm/request_stream.h"
#include "libs/util/tokens/count_tokens.h"
#include "libs/util/text/error_format.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/logging.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace json = boost::json;

// Only `model` must be present in a record; `unique_id` may be left out, since `start` overwrites
// it from its options.
void ProxyServer::declare_fields(KindBuilder<ProxyServer>& k) {
  k.field(&ProxyServer::model, "model").required();
  k.field(&ProxyServer::unique_id, "unique_id");
}
TAVREL_DEFINE_KIND(ProxyServer, "libs.llm.proxy_server")

// What `start` opened, shared by the object's requests and their streams.
struct ProxyServer::Connection {
  // Without a value the object still starts; each request then fails in post().
  std::optional<std::string> base_url;
  // Computed once in `start`; a later change of `unique_id` does not reach them until the next
  // `start`.
  std::vector<http::Header> headers;
  std::shared_ptr<http::HttpClient> client;
  // May be empty, so report_parse_error tests it before calling.
  std::function<void(const std::string&, const json::object&)> capture_event;

  // POSTs `body` to the endpoint; a reply other than 200 fails with its body.
  boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post(std::string path, std::string body) const {
    if (!base_url) throw std::runtime_error(kProxyNotConfigured);
    // `path` brings its own leading slash. The headers are copied, which leaves the shared set
    // intact for the next request.
    auto response = co_await post_json(*client, *base_url + path, headers, std::move(body));
    // Other 2xx statuses fail too. The body has to be read here, because the response is destroyed
    // when the exception leaves.
    if (response->status() != 200) {
      std::string text = co_await error_text(*response);
      // Covers both an empty body and one that could not be read, for which error_text also gives
      // "". A 502 then reads "The proxy server replied 502 Bad Gateway".
      if (text.empty()) text = "The proxy server replied " + std::to_string(response->status()) + " " + response->reason();
      throw ProxyServerError(text, response->status());
    }
    co_return response;
  }
};

namespace {

// {"messages": [...], then the arguments in their order}.
std::string request_body(std::vector<json::object> messages, const RequestArgs& args) {
  return to_json_text(request_params("messages", to_array(std::move(messages)), args));
}

using CaptureEvent = std::function<void(const std::string&, const json::object&)>;

// Logs before trying telemetry, so the warning is there even with no callback. A standard
// exception from the callback is logged and dropped, which keeps a telemetry failure from ending
// the chat stream.
void report_parse_error(const CaptureEvent& capture_event, std::exception_ptr error) {
  logger().warning("Proxy server stream_chat parsing failed: " + exception_title(error));
  if (!capture_event) return;
  try {
    capture_event("proxy_server_parse_error", {{"error_title", "Proxy server stream_chat parsing failed"},
                                               {"error_message", format_exception(error)}});
  } catch (const std::exception& e) {
    logger().warning(std::string("Could not record the telemetry event: ") + e.what());
  }
}

// Deltas of "/stream_chat": every HTTP chunk holds whole lines, each a JSON
// delta. A chunk that cannot be read is reported and the rest of it skipped.
class ProxyChatStream final : public ChunkedRequestStream<ChatDelta> {
 public:
  ProxyChatStream(Open open, std::function<void(const std::string&)> write_log, CaptureEvent capture_event)
      : ChunkedRequestStream(std::move(open)), write_log_(std::move(write_log)),
        capture_event_(std::move(capture_event)) {}

 private:
  // Runs only when the body ends normally; a stream that fails or is closed early logs no
  // completion.
  void on_end() override { write_to(write_log_, "Completion: \n\n" + completion_); }

  // Deltas emitted before a bad line stay queued. With three lines of which the second is broken,
  // the first is delivered, the third is dropped, and reading goes on with the next chunk.
  void parse_chunk(std::string_view chunk) override {
    try {
      if (chunk.empty()) {
        emit(ChatDelta());
        return;
      }
      // Tested on the whole chunk before any line is parsed, so one bad byte discards all of its
      // lines.
      if (!is_valid_utf8(chunk)) throw std::runtime_error("The chunk is not UTF-8 text: " + shown_bytes(chunk));
      std::size_t start = 0;
      // `<=` lets the last line go without a newline. For "{}\n" (3 bytes) the first pass takes
      // "{}" and sets start to 3; the second sees an empty line, skips it and sets start to 4,
      // which ends the loop.
      while (start <= chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string_view::npos) end = chunk.size();
        std::string_view line = chunk.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        json::value parsed = json::parse(line);
        if (!parsed.is_object()) throw std::runtime_error("The line is not a JSON object: " + std::string(line));
        // Must read `content` before the object is moved into emit() below. A delta whose content
        // is missing or null adds nothing to the log text but is still emitted.
        if (auto* content = parsed.get_object().if_contains("content"); content && content->is_string())
          completion_.append(content->get_string());
        emit(std::move(parsed.get_object()));
      }
    } catch (const std::exception&) {
      // Swallowed here, so next() does not throw for bad JSON; failures to read the body itself
      // still reach the consumer.
      report_parse_error(capture_event_, std::current_exception());
    }
  }

  std::function<void(const std::string&)> write_log_;
  CaptureEvent capture_event_;
  std::string completion_;
};

// Plain text of "/stream_complete", passed on as it arrives with no line or JSON framing.
class ProxyTextStream final : public RequestStream<std::string> {
 public:
  ProxyTextStream(std::function<boost::asio::awaitable<std::unique_ptr<http::ResponseStream>>()> open,
                  std::function<void(const std::string&)> write_log)
      : open_(std::move(open)), write_log_(std::move(write_log)) {}

 protected:
  boost::asio::awaitable<std::optional<std::string>> pull() override {
    // The request is sent on the first pull. If it fails, RequestStream::next() closes the stream,
    // so later calls give no value and do not send it again.
    if (!texts_) texts_.emplace(co_await open_());
    if (auto text = co_await texts_->next_text()) {
      completion_ += *text;
      co_return text;
    }
    // Reached at most once: the missing value makes next() close the stream, and pull() is not
    // called after that.
    write_to(write_log_, "Completion: \n\n" + completion_);
    co_return std::nullopt;
  }
  void release() override {
    // `texts_` is still empty when the stream is closed before its first pull or when opening
    // failed.
    if (texts_) texts_->close();
  }

 private:
  std::function<boost::asio::awaitable<std::unique_ptr<http::ResponseStream>>()> open_;
  std::function<void(const std::string&)> write_log_;
  std::optional<Utf8Pieces> texts_;
  std::string completion_;
};

}  // namespace

std::int64_t ProxyServer::context_length() const { return max_tokens_for_model(model); }

// The qualification is needed: inside the class the plain name finds this member and hides the
// free function.
std::int64_t ProxyServer::count_tokens(std::string_view text) const { return tavrel::count_tokens(model, text); }

// The header is sent even without an id, with an empty value.
std::vector<http::Header> ProxyServer::get_headers() const { return {{"unique_id", unique_id.value_or("")}}; }

boost::asio::awaitable<void> ProxyServer::start(StartOptions options) {
  write_log_ = std::move(options.write_log);
  // Has to be set before get_headers() below, which reads it.
  unique_id = options.unique_id;
  auto connection = std::make_shared<Connection>();
  connection->base_url = proxy_server_url();
  connection->headers = get_headers();
  connection->capture_event = std::move(options.capture_event);
  http::ClientOptions client_options;
  client_options.ca_file = proxy_ca_bundle_path();
  connection->client =
      std::make_shared<http::HttpClient>(co_await boost::asio::this_coro::executor, std::move(client_options));
  // Published last, so a failure above leaves any earlier connection in use. On a restart, streams
  // already made keep the old one.
  connection_ = std::move(connection);
}

boost::asio::awaitable<void> ProxyServer::stop() {
  // Gives up only this object's share; running requests and existing streams hold their own, and
  // the client lives until the last of them is gone.
  connection_.reset();
  co_return;
}

// Returns a shared copy, not a reference, so the caller can hold it across a co_await while `stop`
// runs.
std::shared_ptr<ProxyServer::Connection> ProxyServer::connection() const {
  if (!connection_) throw std::logic_error("The proxy model \"" + model + "\" is used before it was started");
  return connection_;
}

boost::asio::awaitable<std::string> ProxyServer::complete(std::string prompt, std::optional<ChatMessages> with_history,
                                                          RequestArgs overrides) {
  auto connection = this->connection();
  RequestArgs args = request_args(overrides);
  auto messages = compile_chat_messages(model_arg(args, model), with_history ? &*with_history : nullptr,
                                        context_length(), int_arg(args, "max_tokens", DEFAULT_MAX_TOKENS), prompt, std::nullopt,
                                        system_message);
  // Has to come before the messages are moved into the body.
  write_to(write_log_, "Prompt: \n\n" + format_chat_messages(messages));
  std::string body = request_body(std::move(messages), args);
  auto response = co_await connection->post("/complete", std::move(body));
  std::string completion = co_await read_body(*response);
  write_to(write_log_, "Completion: \n\n" + completion);
  co_return completion;
}

// Not a coroutine: it returns a stream at once, and anything thrown while preparing it becomes a
// FailedStream, so the consumer handles every error at next().
ChatStreamPtr ProxyServer::stream_chat(std::optional<ChatMessages> messages, RequestArgs overrides) {
  try {
    auto connection = this->connection();
    RequestArgs args = request_args(overrides);
    auto compiled = compile_chat_messages(model_arg(args, model), messages ? &*messages : nullptr, context_length(),
                                          int_arg(args, "max_tokens", DEFAULT_MAX_TOKENS), std::nullopt, functions_arg(args),
                                          system_message);
    write_to(write_log_, "Prompt: \n\n" + format_chat_messages(compiled));
    std::string body = request_body(std::move(compiled), args);
    // post() is a coroutine that uses its Connection through `this`; the captured pointer, kept in
    // the stream's open function, holds that Connection alive. The body is copied into the
    // coroutine's own parameter.
    auto open = [connection, body = std::move(body)]() { return connection->post("/stream_chat", body); };
    return std::make_unique<ProxyChatStream>(std::move(open), write_log_, connection->capture_event);
  } catch (...) {
    return std::make_unique<FailedStream<ChatDelta>>(std::current_exception());
  }
}

// Prepared like stream_chat, but the prompt joins the history and the reply is raw text.
TextStreamPtr ProxyServer::stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                           RequestArgs overrides) {
  try {
    auto connection = this->connection();
    RequestArgs args = request_args(overrides);
    auto compiled = compile_chat_messages(model, with_history ? &*with_history : nullptr, context_length(),
                                          int_arg(args, "max_tokens", DEFAULT_MAX_TOKENS), prompt, functions_arg(args), system_message);
    write_to(write_log_, "Prompt: \n\n" + format_chat_messages(compiled));
    std::string body = request_body(std::move(compiled), args);
    auto open = [connection, body = std::move(body)]() { return connection->post("/stream_complete", body); };
    return std::make_unique<ProxyTextStream>(std::move(open), write_log_);
  } catch (...) {
    return std::make_unique<FailedStream<std::string>>(std::current_exception());
  }
}

}  // namespace tavrel
