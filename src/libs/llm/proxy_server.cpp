/*
 * Runs a model through the hosted proxy by posting JSON bodies to one of three paths.
 * ProxyServer::start fills a Connection with the address, headers, client and callbacks, transport
 * hands it out, and stop drops the model's hold on it. Connection supplies post and chat_stream,
 * and its base JsonPostTransport builds the requests on top of them. A failed status is thrown as
 * ProxyServerError, whereas a streamed chunk that cannot be parsed is only logged and reported,
 * and the stream goes on.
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

void ProxyServer::declare_fields(KindBuilder<ProxyServer>& k) {
  k.field(&ProxyServer::model, "model").required();
  k.field(&ProxyServer::unique_id, "unique_id");
}
TAVREL_DEFINE_KIND(ProxyServer, "libs.llm.proxy_server")

namespace {

using CaptureEvent = std::function<void(const std::string&, const json::object&)>;

void report_parse_error(const CaptureEvent& capture_event, std::exception_ptr error) {
  logger().warning("Proxy server stream_chat parsing failed: " + exception_title(error));
  // The callback is optional, and calling an empty std::function would throw.
  if (!capture_event) return;
  // A failure to record the event is only logged: this runs inside parse_chunk's handler, and an
  // exception from here would end the user's stream.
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
  ProxyChatStream(Open open, CaptureEvent capture_event)
      : ChunkedRequestStream(std::move(open)), capture_event_(std::move(capture_event)) {}

 private:
  void parse_chunk(std::string_view chunk) override {
    try {
      if (chunk.empty()) {
        // An empty chunk still gives the reader one delta, with no members.
        emit(ChatDelta());
        return;
      }
      // The whole chunk is checked before any line is parsed, so one bad byte means that none of
      // its lines are emitted.
      if (!is_valid_utf8(chunk)) throw std::runtime_error("The chunk is not UTF-8 text: " + shown_bytes(chunk));
      std::size_t start = 0;
      // With "{}\n{}" (5 bytes) the lines are 0 to 2 and 3 to 5, then start is 6 and the loop
      // ends. With "{}\n" (3 bytes) start reaches 3, which gives one last empty line that is
      // skipped as blank.
      while (start <= chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string_view::npos) end = chunk.size();
        std::string_view line = chunk.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        json::value parsed = json::parse(line);
        // Deltas from earlier lines of the chunk have already been emitted and stay so; only the
        // lines from here on are lost.
        if (!parsed.is_object()) throw std::runtime_error("The line is not a JSON object: " + std::string(line));
        emit(std::move(parsed.get_object()));
      }
    } catch (const std::exception&) {
      report_parse_error(capture_event_, std::current_exception());
    }
  }

  CaptureEvent capture_event_;
};

}  // namespace

// What `start` opened, shared by the object's requests and their streams;
// the bodies carry no "stream" key.
struct ProxyServer::Connection final : JsonPostTransport {
  Connection() : JsonPostTransport({"/complete", "/stream_complete", "/stream_chat"}) {}

  // May be empty after start: a missing address fails the first request, in post, and not the
  // start.
  std::optional<std::string> base_url;
  std::vector<http::Header> headers;
  std::shared_ptr<http::HttpClient> client;
  CaptureEvent capture_event;

  // A reply other than 200 fails with its body.
  boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post(std::string path, std::string body) const override {
    if (!base_url) throw std::runtime_error(kProxyNotConfigured);
    auto response = co_await post_json(*client, *base_url + path, headers, std::move(body));
    // post_json returns replies of any status, so this check is what turns a refusal into an
    // error.
    if (response->status() != 200) {
      std::string text = co_await error_text(*response);
      // Without a body the message is built from the status, for example "The proxy server replied
      // 502 Bad Gateway".
      if (text.empty()) text = "The proxy server replied " + std::to_string(response->status()) + " " + response->reason();
      throw ProxyServerError(text, response->status());
    }
    co_return response;
  }

  ChatStreamPtr chat_stream(OpenResponse open) const override {
    return std::make_unique<ProxyChatStream>(std::move(open), capture_event);
  }
};

// Throws for a model outside OpenAI's table; there is no fallback length here.
std::int64_t ProxyServer::context_length() const { return max_tokens_for_model(model); }

std::int64_t ProxyServer::count_tokens(std::string_view text) const { return tavrel::count_tokens(model, text); }

// The header is sent even when there is no id, with an empty value.
std::vector<http::Header> ProxyServer::get_headers() const { return {{"unique_id", unique_id.value_or("")}}; }

boost::asio::awaitable<void> ProxyServer::start(StartOptions options) {
  // Has to be set before get_headers is called below, since that reads the member.
  unique_id = options.unique_id;
  auto connection = std::make_shared<Connection>();
  connection->write_log = std::move(options.write_log);
  connection->record_usage = std::move(options.record_usage);
  connection->base_url = proxy_server_url();
  connection->headers = get_headers();
  connection->capture_event = std::move(options.capture_event);
  http::ClientOptions client_options;
  client_options.ca_file = proxy_ca_bundle_path();
  connection->client =
      std::make_shared<http::HttpClient>(co_await boost::asio::this_coro::executor, std::move(client_options));
  connection_ = std::move(connection);
}

boost::asio::awaitable<void> ProxyServer::stop() {
  // Later calls to transport throw until the next start. Streams already made keep the connection
  // alive through their openers.
  connection_.reset();
  co_return;
}

std::shared_ptr<ModelTransport> ProxyServer::transport() const {
  if (!connection_) throw std::logic_error("The proxy model \"" + model + "\" is used before it was started");
  return connection_;
}

void ProxyServer::adapt_request(ModelRequest& request) const {
  // "/stream_complete" compiles for the model itself, whatever the arguments name.
  if (request.operation == ModelRequest::Operation::stream_complete) request.model = model;
}

}  // namespace tavrel
