/*
 * Sends a model's requests to OpenAI's HTTP API, or to a server that speaks it, and turns the
 * replies into text, chat deltas and token counts. OpenAI::start gathers the key, address and
 * client into a Connection, and transport hands that out, so start has to come first.
 * adapt_request chooses between the chat and the text-completions API by setting raw_prompt, and
 * Connection reads the same flag to pick the path and the reply member that holds the text. A
 * stream keeps a share of the client and its own copy of the endpoint, so it does not depend on
 * the Connection that made it.
 */
#include "libs/llm/openai.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "libs/llm/model_settings.h"
#include "libs/llm/request_args.h"
#include "libs/llm/request_stream.h"
#include "libs/util/logging.h"
#include "libs/util/http/http_client.h"
#include "libs/util/tokens/bpe_registry.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

namespace json = boost::json;

// A name added here also becomes a chat model, because CHAT_MODELS is built from these rows. It is
// a vector, not a map, so that the order of the rows carries over to that list.
const std::vector<std::pair<std::string, std::int64_t>>& MAX_TOKENS_FOR_MODEL() {
  static const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"gpt-3.5-turbo", 4096},
      {"gpt-3.5-turbo-0613", 4096},
      {"gpt-3.5-turbo-16k", 16384},
      {"gpt-4", 8192},
      {"gpt-3.5-turbo-0125", 16385},
      {"gpt-3.5-turbo-1106", 16385},
      {"gpt-4-0613", 8192},
      {"gpt-4-turbo", 128000},
      {"gpt-4-turbo-2024-04-09", 128000},
      {"gpt-4-turbo-preview", 128000},
      {"gpt-4-0125-preview", 128000},
      {"gpt-4-1106-preview", 128000},
      {"gpt-4o", 128000},
      {"gpt-4o-2024-05-13", 128000},
      {"gpt-4o-2024-08-06", 128000},
      {"gpt-4o-2024-11-20", 128000},
      {"gpt-4o-mini", 128000},
      {"gpt-4o-mini-2024-07-18", 128000},
      {"gpt-4.1", 1047576},
      {"gpt-4.1-2025-04-14", 1047576},
      {"gpt-4.1-mini", 1047576},
      {"gpt-4.1-mini-2025-04-14", 1047576},
      {"gpt-4.1-nano", 1047576},
      {"gpt-4.1-nano-2025-04-14", 1047576},
  };
  return table;
}

// Built once, on the first call, from the table's names, so the list and the context lengths
// cannot drift apart.
const std::vector<std::string>& CHAT_MODELS() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [model, tokens] : MAX_TOKENS_FOR_MODEL()) out.push_back(model);
    return out;
  }();
  return names;
}

// Whole names are compared, not prefixes: "gpt-4-0613" is found, while a dated variant without its
// own row is not.
bool is_chat_model(std::string_view model) {
  const auto& names = CHAT_MODELS();
  return std::find(names.begin(), names.end(), model) != names.end();
}

namespace {
// The warning in OpenAI::context_length spells this number out in its text, so the two have to
// change together.
constexpr std::int64_t kUnknownModelContextLength = 4096;
}  // namespace

// Throws where OpenAI::context_length would fall back to a guess. ProxyServer::context_length
// relies on this one.
std::int64_t max_tokens_for_model(std::string_view model) {
  for (const auto& [name, tokens] : MAX_TOKENS_FOR_MODEL())
    if (name == model) return tokens;
  throw std::invalid_argument("The context length of the model \"" + std::string(model) +
                              "\" is not known: use one of OpenAI's chat models, such as \"gpt-4\" or \"gpt-4o\"");
}

void OpenAIServerInfo::declare_fields(KindBuilder<OpenAIServerInfo>& k) {
  k.field(&OpenAIServerInfo::api_base, "api_base");
  k.field(&OpenAIServerInfo::engine, "engine");
  k.field(&OpenAIServerInfo::api_version, "api_version");
  k.field(&OpenAIServerInfo::api_type, "api_type").literals({"azure", "openai"});
}
TAVREL_DEFINE_KIND(OpenAIServerInfo, "libs.llm.openai")

void OpenAI::declare_fields(KindBuilder<OpenAI>& k) {
  k.field(&OpenAI::model, "model").required();
  k.field(&OpenAI::openai_server_info, "openai_server_info").nullable();
  // The member cannot share the field's name, since context_length is already a method of the
  // class.
  k.field(&OpenAI::own_context_length, "context_length").nullable();
  k.field(&OpenAI::include_usage, "include_usage").nullable();
}
TAVREL_DEFINE_KIND(OpenAI, "libs.llm.openai")

namespace {

// Gives null when "choices" is missing, not a list or empty, or when its first item is not an
// object, so callers need a single check. The pointer leads into `reply` and is valid only as long
// as that object is.
const json::object* first_choice(const json::object& reply) {
  auto* choices = reply.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return nullptr;
  const auto& first = choices->get_array().front();
  return first.is_object() ? &first.get_object() : nullptr;
}

// OpenAI's streamed chunks, turned into pieces by `extract`.
template <class Piece>
class OpenAIStream final : public RequestStream<Piece> {
 public:
  using Extract = std::function<std::optional<Piece>(json::object& chunk)>;

  // Sends nothing yet: the request goes out with the first pull.
  OpenAIStream(std::shared_ptr<OpenAIClient> client, OpenAIEndpoint endpoint, std::string api, json::object params,
               Extract extract)
      : client_(std::move(client)),
        endpoint_(std::move(endpoint)),
        api_(std::move(api)),
        params_(std::move(params)),
        extract_(std::move(extract)) {}

 protected:
  // The first call opens the reply and moves params_ away. Chunks from which extract_ gets nothing
  // are skipped inside the loop, because an empty result would tell the reader that the stream has
  // ended.
  boost::asio::awaitable<std::optional<Piece>> pull() override {
    if (!chunks_) chunks_ = co_await client_->create_stream(endpoint_, api_, std::move(params_));
    while (auto chunk = co_await chunks_->next()) {
      if (auto piece = extract_(*chunk)) co_return piece;
    }
    co_return std::nullopt;
  }
  void release() override { chunks_.reset(); }

 private:
  // Shared, so the client lives as long as the stream even if a later start gives the model a new
  // connection.
  std::shared_ptr<OpenAIClient> client_;
  OpenAIEndpoint endpoint_;
  std::string api_;
  json::object params_;
  Extract extract_;
  // Null until the first pull, which takes that as the sign to send the request.
  std::unique_ptr<OpenAIChunkStream> chunks_;
};

// The counts of the chunk stream_options.include_usage adds at the end.
std::optional<ChatDelta> usage_delta(const json::object& chunk) {
  const json::value* u = chunk.if_contains("usage");
  // A "usage" of null is treated like a missing one, so such a chunk yields no counts.
  if (!u || !u->is_object()) return std::nullopt;
  const json::object& usage = u->get_object();
  TokenUsage counts;
  counts.input_tokens = token_count(usage.if_contains("prompt_tokens"));
  counts.output_tokens = token_count(usage.if_contains("completion_tokens"));
  if (auto* details = usage.if_contains("prompt_tokens_details"); details && details->is_object())
    counts.cache_read_tokens = token_count(details->get_object().if_contains("cached_tokens"));
  // The counts travel as a delta with the single key "usage", in TokenUsage's own JSON form and
  // not the API's. complete reads them back with TokenUsage::from_json.
  return ChatDelta{{"usage", counts.to_json()}};
}

// Moves the delta out of the chunk instead of copying it, hence the non-const parameter; the
// chunk's own delta must not be read afterwards.
std::optional<ChatDelta> choice_delta(json::object& chunk) {
  auto* choices = chunk.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  auto& first = choices->get_array().front();
  if (!first.is_object()) return std::nullopt;
  auto* delta = first.get_object().if_contains("delta");
  if (!delta || !delta->is_object()) return std::nullopt;
  // A reply that ended in tool calls says so beside the delta; consumers of
  // tool calls read it from the delta (other replies' deltas stay as sent).
  auto* finish = first.get_object().if_contains("finish_reason");
  // For example, an empty delta beside "tool_calls" comes out as {"finish_reason": "tool_calls"},
  // while one beside "stop" comes out as {}.
  if (finish && finish->is_string() && finish->get_string() == "tool_calls")
    delta->get_object()["finish_reason"] = finish->get_string();
  return std::move(delta->get_object());
}

// The first choice's delta, with the chunk's counts when it carries them.
std::optional<ChatDelta> chat_delta(json::object& chunk) {
  std::optional<ChatDelta> usage = usage_delta(chunk);
  std::optional<ChatDelta> delta = choice_delta(chunk);
  // A closing chunk with an empty "choices" list has counts but no delta, so the counts go out
  // alone. When a server puts both in one chunk they are merged below, so that neither is lost.
  if (!usage) return delta;
  if (!delta) return usage;
  (*delta)["usage"] = std::move(usage->at("usage"));
  return delta;
}

// The text member `key` of the first choice, or of that choice's "delta".
std::optional<std::string> choice_text(const json::object& chunk, bool in_delta, std::string_view key) {
  const json::object* at = first_choice(chunk);
  if (at && in_delta) {
    const json::value* delta = at->if_contains("delta");
    at = delta && delta->is_object() ? &delta->get_object() : nullptr;
  }
  const json::value* text = at ? at->if_contains(key) : nullptr;
  // A null or absent text gives no value and the stream moves on to the next chunk, but an empty
  // string still counts as a piece.
  if (!text || !text->is_string()) return std::nullopt;
  return std::string(text->get_string());
}

// Reads "Hi" from {"choices": [{"delta": {"content": "Hi"}}]}; the text-completions form below it
// is {"choices": [{"text": "Hi"}]}.
std::optional<std::string> chat_text(json::object& chunk) { return choice_text(chunk, true, "content"); }
std::optional<std::string> completion_text(json::object& chunk) { return choice_text(chunk, false, "text"); }

// A raw prompt goes to the text-completions API, messages to the chat one.
const char* api_of(const ModelRequest& request) { return request.raw_prompt ? "completions" : "chat/completions"; }

}  // namespace

// The client and the server settings of one object's start.
struct OpenAI::Connection final : ModelTransport {
  std::shared_ptr<OpenAIClient> client;
  OpenAIEndpoint endpoint;

  boost::asio::awaitable<std::string> complete(ModelRequest request) override {
    // The endpoint is passed by reference into a coroutine, so the caller has to hold this
    // Connection until the call is done.
    json::object reply = co_await client->create(endpoint, api_of(request), request.body());
    // Stored before the reply's text is checked, so the counts reach the caller even when one of
    // the errors below is thrown.
    if (auto usage = usage_delta(reply); usage && request.reported_usage)
      *request.reported_usage = TokenUsage::from_json(usage->at("usage").as_object());
    const json::object* choice = first_choice(reply);
    if (request.raw_prompt) {
      const json::value* text = choice ? choice->if_contains("text") : nullptr;
      if (!text || !text->is_string()) throw APIError("Invalid response object from API: no text in the reply");
      co_return std::string(text->get_string());
    }
    const json::value* message = choice ? choice->if_contains("message") : nullptr;
    if (!message || !message->is_object()) throw APIError("Invalid response object from API: no message in the reply");
    // A message without text content, such as one that only calls a tool, is a valid reply and
    // gives an empty string. Only a missing message is an error.
    if (auto* content = message->get_object().if_contains("content"); content && content->is_string())
      co_return std::string(content->get_string());
    co_return std::string();
  }

  // The body is built now but sent at the first pull. The extractor has to match the path api_of
  // picks, so both are chosen by raw_prompt.
  TextStreamPtr stream_complete(ModelRequest request) override {
    return std::make_unique<OpenAIStream<std::string>>(client, endpoint, api_of(request), request.body(),
                                                       request.raw_prompt ? completion_text : chat_text);
  }

  // The path is fixed, since adapt_request gives streamed chat a model that speaks chat and leaves
  // raw_prompt alone.
  ChatStreamPtr stream_chat(ModelRequest request) override {
    return std::make_unique<OpenAIStream<ChatDelta>>(client, endpoint, "chat/completions", request.body(), chat_delta);
  }
};

// The table wins over the user's setting: "gpt-4" with a context_length of 32000 still gives 8192.
// A setting of zero or less is passed over, which leads to the warning and 4096.
std::int64_t OpenAI::context_length() const {
  for (const auto& [name, tokens] : MAX_TOKENS_FOR_MODEL())
    if (name == model) return tokens;
  if (own_context_length && *own_context_length > 0) return *own_context_length;
  if (!warned_unknown_window_) {
    warned_unknown_window_ = true;
    logger().warning("The context length of the model \"" + model +
                     "\" is not known; using 4096 tokens. Set `context_length` on its OpenAI(...) in config.py.");
  }
  return kUnknownModelContextLength;
}

bool OpenAI::speaks_chat_under_own_name() const {
  if (is_chat_model(model) || own_context_length) return true;
  // A model OpenAI's tokenizer has never heard of, on a server other than
  // OpenAI's, is a local or third-party model: those servers speak chat and
  // know their models by the name the user gave.
  if (encoding_name_for_model(model)) return false;
  // Only the model's own address counts here; one set through TAVREL_OPENAI_API_BASE is not looked
  // at.
  if (!openai_server_info || !openai_server_info->api_base || openai_server_info->api_base->empty()) return false;
  try {
    return http::Url::parse(*openai_server_info->api_base).host != "api.openai.com";
  } catch (const std::exception&) {
    return false;  // the request itself reports the unusable address
  }
}

boost::asio::awaitable<void> OpenAI::start(StartOptions options) {
  auto connection = std::make_shared<Connection>();
  connection->write_log = std::move(options.write_log);
  connection->record_usage = std::move(options.record_usage);
  OpenAIEndpoint& endpoint = connection->endpoint;
  // An empty key counts as none given, so the environment is tried next. If that has none either,
  // the endpoint's key stays empty and start still succeeds.
  if (options.api_key && !options.api_key->empty()) {
    endpoint.api_key = *options.api_key;
  } else if (const char* env = std::getenv("OPENAI_API_KEY")) {
    endpoint.api_key = env;
  }
  // Set first as the default, which the model's own api_base then replaces.
  endpoint.api_base = openai_api_base();
  if (openai_server_info) {
    endpoint.api_type = openai_server_info->api_type;
    if (openai_server_info->api_base) endpoint.api_base = *openai_server_info->api_base;
    endpoint.api_version = openai_server_info->api_version;
  }
  connection->client = std::make_shared<OpenAIClient>(co_await boost::asio::this_coro::executor);
  // Stored last, once everything is filled in, so transport never hands out a half-built
  // connection.
  connection_ = std::move(connection);
}

// Leaves connection_ in place, unlike ProxyServer::stop, so transport still answers after this.
boost::asio::awaitable<void> OpenAI::stop() { co_return; }

std::shared_ptr<ModelTransport> OpenAI::transport() const {
  if (!connection_) throw std::logic_error("The OpenAI model \"" + model + "\" is used before it was started");
  return connection_;
}

// An explicit include_usage decides alone. Without an address of its own, the model asks only if
// the default base is exactly OpenAI's, so even a trailing slash turns it off. With one, both the
// "openai" type and OpenAI's host are needed.
bool OpenAI::asks_for_usage() const {
  if (include_usage) return *include_usage;
  if (!openai_server_info || !openai_server_info->api_base || openai_server_info->api_base->empty())
    return openai_api_base() == "https://api.openai.com/v1";
  try {
    return openai_server_info->api_type == "openai" &&
           http::Url::parse(*openai_server_info->api_base).host == "api.openai.com";
  } catch (const std::exception&) {
    return false;
  }
}

void OpenAI::adapt_request(ModelRequest& request) const {
  if (request.operation == ModelRequest::Operation::stream_chat) {
    if (asks_for_usage()) request.args["stream_options"] = json::object{{"include_usage", true}};
    // A model that does not speak chat is replaced here, because streamed chat has no
    // text-completions form. The "model" argument is set to the same name so that the two agree.
    request.model = speaks_chat_under_own_name() ? model : "gpt-3.5-turbo-0613";
    request.args["model"] = request.model;
    // Only the "0613" models take function schemas.
    if (!request.model.ends_with("0613")) request.args.erase("functions");
    return;
  }
  // A completion is compiled without function schemas; a model that does not
  // speak chat gets the prompt alone, cut to its window unless streamed.
  request.with_functions = false;
  // Judged by request.model, which may differ from this object's model; the own-name rule applies
  // only when they are the same.
  request.raw_prompt = !(is_chat_model(request.model) || (request.model == model && speaks_chat_under_own_name()));
  request.cut_raw_prompt = request.raw_prompt && request.operation == ModelRequest::Operation::complete;
}

// The namespace is needed: inside the class, the plain name would find this one-argument method
// instead of the free function.
std::int64_t OpenAI::count_tokens(std::string_view text) const { return tavrel::count_tokens(model, text); }

RequestArgs OpenAI::default_args() const {
  RequestArgs args = LLM::default_args();
  if (openai_server_info) {
    // With server settings the "engine" key is always written, as null when no deployment is
    // named; without them the defaults are left as they came.
    if (openai_server_info->engine)
      args["engine"] = *openai_server_info->engine;
    else
      args["engine"] = nullptr;
  }
  return args;
}

}  // namespace tavrel
