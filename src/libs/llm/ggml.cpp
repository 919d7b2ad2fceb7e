/*
 * Sends completion and chat requests to a local model server over HTTP and reads the streamed
 * replies. start builds a Connection with the server's address, the HTTP client and the usage
 * recorder; transport hands it out and stop drops it, so requests work only between the two. The
 * Connection posts each body, turns a failing status into an exception, and wraps a chat reply in
 * GgmlChatStream, which emits one delta per data line.
 */
#include "libs/llm/ggml.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "libs/llm/model_settings.h"
#include "libs/llm/request_args.h"
#include "libs/llm/request_stream.h"
#include "libs/util/tokens/count_tokens.h"
#include "libs/util/text/json_writer.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace json = boost::json;

void GGML::declare_fields(KindBuilder<GGML>& k) { k.field(&GGML::max_context_length, "max_context_length"); }
TAVREL_DEFINE_KIND(GGML, "libs.llm.ggml")

namespace {

// substr clamps to the length of s, so a shorter line such as "dat" compares unequal to "data:"
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Chat-completion events, one HTTP chunk each: "data: {chunk}" lines,
// keep-alive comments (": ping - ..."), and "data: [DONE]" at the end.
class GgmlChatStream final : public ChunkedRequestStream<ChatDelta> {
 public:
  using ChunkedRequestStream::ChunkedRequestStream;

 private:
  [[noreturn]] static void fail(std::string_view chunk, std::string_view why) {
    throw std::runtime_error("The local model server sent an unreadable event (" + std::string(why) +
                             "): " + shown_bytes(chunk));
  }

  void parse_chunk(std::string_view chunk) override {
    // Checked over the whole chunk first, so a bad byte in its last line stops the earlier lines
    // from being emitted too.
    if (!is_valid_utf8(chunk)) fail(chunk, "not UTF-8 text");
    std::size_t start = 0;
    while (start < chunk.size()) {
      std::size_t end = chunk.find('\n', start);
      // A last line without a newline runs to the end of the chunk; start then lands past the end
      // and the loop stops.
      if (end == std::string_view::npos) end = chunk.size();
      std::string_view line = chunk.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines separate events. This test has to come before line.front(), which is undefined
      // on an empty view.
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (line.front() == ':') continue;  // a keep-alive such as ": ping - <time>"
      if (!starts_with(line, "data:")) continue;  // "event:", "id:", "retry:" carry nothing for us
      std::string_view payload = line.substr(5);
      if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
      // Tested before parsing because the end marker is not JSON. Whatever follows it in the chunk
      // is ignored.
      if (payload == "[DONE]") {
        finish();
        return;
      }
      boost::system::error_code ec;
      // With an error code, parse reports bad JSON without throwing, so the failure goes through
      // fail and shows the chunk.
      json::value event = json::parse(payload, ec);
      if (ec || !event.is_object()) fail(chunk, "not a JSON object");
      auto* choices = event.get_object().if_contains("choices");
      // An event holding only an error object also ends here, since it has no choices.
      if (!choices || !choices->is_array() || choices->get_array().empty()) fail(chunk, "no choices");
      auto& first = choices->get_array().front();
      auto* delta = first.is_object() ? first.get_object().if_contains("delta") : nullptr;
      if (!delta || !delta->is_object()) fail(chunk, "no delta");
      emit(std::move(delta->get_object()));
    }
  }
};

}  // namespace

// The local server's address and the HTTP client; a GGML model writes no
// step log, so write_log stays empty.
struct GGML::Connection final : JsonPostTransport {
  Connection() : JsonPostTransport({"/v1/completions", "/v1/completions", "/v1/chat/completions"}) {}

  std::string base_url;
  std::shared_ptr<http::HttpClient> client;

  // A reply other than 2xx fails with its status and body.
  boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post(std::string path, std::string body) const override {
    auto response = co_await post_json(*client, base_url + path, {}, std::move(body));
    if (response->status() < 200 || response->status() >= 300) {
      std::string text = co_await error_text(*response);
      // Quotes at most the first 2000 bytes of the body, and leaves out the colon when it is
      // empty.
      throw LocalModelServerError("The local model server at " + base_url + " replied " +
                                      std::to_string(response->status()) + " " + response->reason() +
                                      (text.empty() ? "" : ": " + text.substr(0, 2000)),
                                  response->status());
    }
    co_return response;
  }

  // The streams' bodies end with "stream": true.
  std::string body_of(const ModelRequest& request, bool streamed) const override {
    json::object body = request.body();
    if (streamed) body["stream"] = true;
    return ::tavrel::to_json_text(body);
  }

  ChatStreamPtr chat_stream(OpenResponse open) const override { return std::make_unique<GgmlChatStream>(std::move(open)); }
};

// connection_ is set last, so a failure on the way leaves the previous value in place.
boost::asio::awaitable<void> GGML::start(StartOptions options) {
  auto connection = std::make_shared<Connection>();
  connection->record_usage = std::move(options.record_usage);
  connection->base_url = local_model_url();
  connection->client = std::make_shared<http::HttpClient>(co_await boost::asio::this_coro::executor);
  connection_ = std::move(connection);
}

// Only this model's reference goes; a caller still holding the pointer from transport keeps the
// Connection alive.
boost::asio::awaitable<void> GGML::stop() {
  connection_.reset();
  co_return;
}

std::shared_ptr<ModelTransport> GGML::transport() const {
  if (!connection_) throw std::logic_error("The GGML model is used before it was started");
  return connection_;
}

void GGML::adapt_request(ModelRequest& request) const {
  // The streams compile for "ggml" whatever the arguments name.
  if (request.operation != ModelRequest::Operation::complete) request.model = name();
}

// The qualified name is needed: inside the class, plain count_tokens finds this one-argument
// member.
std::int64_t GGML::count_tokens(std::string_view text) const { return tavrel::count_tokens("ggml", text); }

RequestArgs GGML::default_args() const {
  RequestArgs args = LLM::default_args();
  args["max_tokens"] = 1024;
  return args;
}

}  // namespace tavrel
