#include "plugins/steps/chat_steps.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config.h"
#include "core/function_schema.h"
#include "core/history.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/llm/openai.h"
#include "libs/util/dotenv.h"
#include "libs/util/logging.h"
#include "libs/util/text/strings.h"
#include "models/value.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/directory_tree.h"
#include "plugins/steps/highlighted_code_steps.h"
#include "plugins/steps/workspace_paths.h"

namespace tavrel {

namespace json = boost::json;

namespace {

// Variables of the ".env" files (see load_dotenv_files) join the environment
// once, before the first function-calling model starts, so that a key kept
// there (OPENAI_API_KEY) reaches OpenAI models that get none from the IDE.
// A variable already set is never replaced.
void load_environment_once() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  load_dotenv_files();
}

std::string workspace_of(AbstractTavrelSDK& sdk) {
  auto ide = sdk.ide();
  return ide ? ide->workspace_directory : std::string();
}

LLMPtr function_calling_model() {
  return OpenAI::build(Value::Object{{"model", Value(FUNCTION_CALLING_MODEL)}});
}

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The entry of the step a function call ran: after a retry the copy that
// ran last, else the step's own (which holds the error when the user deleted
// it after it failed). Null when the history no longer holds it.
HistoryNodePtr entry_of_call(const History& history, const StepPtr& step, const ObservationPtr& observation) {
  const auto& timeline = history.timeline;
  if (observation) {
    for (auto it = timeline.rbegin(); it != timeline.rend(); ++it)
      if ((*it)->observation == observation) return *it;
    return nullptr;
  }
  auto own = std::find_if(timeline.begin(), timeline.end(), [&](const HistoryNodePtr& n) { return n->step == step; });
  if (own == timeline.end()) return nullptr;
  HistoryNodePtr ran = *own;
  for (auto it = std::next(own); it != timeline.end(); ++it) {
    const HistoryNodePtr& n = *it;
    if (n->depth < (*own)->depth) break;
    if (n->depth == (*own)->depth && &n->step->kind() == &step->kind() && !n->deleted) ran = n;
  }
  return ran;
}

// What the model is told of a function it called: the step's output at the
// end of its run, or how it failed.
std::string function_outcome(const HistoryNodePtr& entry, const ObservationPtr& observation,
                             const std::string& function) {
  if (auto error = entry ? std::dynamic_pointer_cast<InternalErrorObservation>(entry->observation) : nullptr) {
    if (error->title.empty() || error->title == error->error) return "The function failed: " + error->error;
    return "The function failed: " + error->title + "\n" + error->error;
  }
  if (auto text = std::dynamic_pointer_cast<TextObservation>(observation)) return text->text;
  return "Ran function " + function;
}

// The first of the IDE's open files, in its order, whose name is the last
// component of `filename` and that lies inside the workspace folder.
std::string open_file_inside_workspace(const std::string& workspace, const std::string& filename,
                                       const std::vector<std::string>& open_files) {
  const std::string wanted = std::filesystem::path(filename).filename().string();
  std::optional<std::string> outside;
  for (const std::string& open_file : open_files) {
    if (std::filesystem::path(open_file).filename().string() != wanted) continue;
    try {
      return resolve_inside_workspace(workspace, open_file);
    } catch (const TavrelCustomException&) {
      if (!outside) outside = open_file;
    }
  }
  if (outside)
    throw TavrelCustomException("The file " + filename + " is open in the IDE as " + *outside +
                                    ", which lies outside the workspace folder " + workspace +
                                    "; only files inside it can be changed.",
                                "Path Outside Workspace");
  // As the SDK says it for a name that matches nothing.
  throw std::runtime_error("Path " + filename + " does not exist");
}

}  // namespace

void SimpleChatStep::declare_fields(KindBuilder<SimpleChatStep>& k) {
  k.field(&SimpleChatStep::messages, "messages");
}
TAVREL_DEFINE_KIND(SimpleChatStep, "plugins.steps")

boost::asio::awaitable<ObservationPtr> SimpleChatStep::run(AbstractTavrelSDK& sdk) {
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  ChatMessages chat;
  if (messages && !messages->empty()) chat = *messages;
  else chat = co_await sdk.get_chat_context();
  ModelsPtr models = sdk.models();
  if (!models || !models->default_) throw std::logic_error("The session has no default model");
  const double temperature = sdk.config() ? double(sdk.config()->temperature) : 0.5;
  ChatStreamPtr stream = models->default_->stream_chat(chat, RequestArgs{{"temperature", temperature}});
  // A retry runs a copy of a step that failed part-way: it answers afresh.
  description = "";
  while (auto delta = co_await stream->next()) {
    if (sdk.step_was_deleted(*this)) {
      // The user deleted this answer: no title, and nothing for later chats.
      stream->close();
      co_return nullptr;
    }
    const auto* content = delta->if_contains("content");
    if (content && content->is_string()) {
      *description += std::string(content->get_string());
      co_await sdk.update_ui();
    }
  }
  stream->close();
  LLMPtr titler = models->medium ? models->medium : models->default_;
  std::string title = co_await titler->complete("Write a short title for the following chat message: " + *description,
                                                std::nullopt, RequestArgs{});
  name = remove_quotes_and_escapes(title);
  chat_context.emplace_back("assistant", *description, name);
  co_return nullptr;
}

void AddFileStep::declare_fields(KindBuilder<AddFileStep>& k) {
  k.field(&AddFileStep::filename, "filename").required();
  k.field(&AddFileStep::file_contents, "file_contents").required();
}
TAVREL_DEFINE_KIND(AddFileStep, "plugins.steps")

std::string AddFileStep::outcome() const { return "Added a file named `" + filename + "` to the workspace."; }

boost::asio::awaitable<std::string> AddFileStep::describe(std::shared_ptr<Models>) { co_return outcome(); }

boost::asio::awaitable<ObservationPtr> AddFileStep::run(AbstractTavrelSDK& sdk) {
  const std::string path = resolve_inside_workspace(workspace_of(sdk), filename);
  co_await sdk.add_file(path, file_contents);
  co_await sdk.ide()->setFileOpen(path, true);
  co_return std::make_shared<TextObservation>(outcome());
}

void DeleteFileStep::declare_fields(KindBuilder<DeleteFileStep>& k) {
  k.field(&DeleteFileStep::filename, "filename").required();
}
TAVREL_DEFINE_KIND(DeleteFileStep, "plugins.steps")

std::string DeleteFileStep::outcome() const {
  return "Deleted a file named `" + filename + "` from the workspace.";
}

boost::asio::awaitable<std::string> DeleteFileStep::describe(std::shared_ptr<Models>) { co_return outcome(); }

boost::asio::awaitable<ObservationPtr> DeleteFileStep::run(AbstractTavrelSDK& sdk) {
  co_await sdk.delete_file(resolve_inside_workspace(workspace_of(sdk), filename));
  co_return std::make_shared<TextObservation>(outcome());
}

void AddDirectoryStep::declare_fields(KindBuilder<AddDirectoryStep>& k) {
  k.field(&AddDirectoryStep::directory_name, "directory_name").required();
}
TAVREL_DEFINE_KIND(AddDirectoryStep, "plugins.steps")

std::string AddDirectoryStep::outcome() const {
  if (_existed) return "Directory " + directory_name + " already exists.";
  return "Added a directory named `" + directory_name + "` to the workspace.";
}

boost::asio::awaitable<std::string> AddDirectoryStep::describe(std::shared_ptr<Models>) { co_return outcome(); }

boost::asio::awaitable<ObservationPtr> AddDirectoryStep::run(AbstractTavrelSDK& sdk) {
  const std::string path = resolve_inside_workspace(workspace_of(sdk), directory_name);
  // The edit runs as a sub-step whose failure the autopilot keeps for a
  // retry, so an existing folder is looked for before.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    _existed = true;
    description = outcome();
    co_return std::make_shared<TextObservation>(outcome());
  }
  co_await sdk.add_directory(path);
  co_return std::make_shared<TextObservation>(outcome());
}

void RunTerminalCommandStep::declare_fields(KindBuilder<RunTerminalCommandStep>& k) {
  k.field(&RunTerminalCommandStep::command, "command").required();
}
TAVREL_DEFINE_KIND(RunTerminalCommandStep, "plugins.steps")

boost::asio::awaitable<ObservationPtr> RunTerminalCommandStep::run(AbstractTavrelSDK&) {
  description = "Copy this command and run in your terminal:\n\n```bash\n" + command + "\n```";
  co_return std::make_shared<TextObservation>(*description);
}

TAVREL_DEFINE_KIND(ViewDirectoryTreeStep, "plugins.steps")

boost::asio::awaitable<std::string> ViewDirectoryTreeStep::describe(std::shared_ptr<Models>) {
  co_return "Viewed the directory tree.";
}

boost::asio::awaitable<ObservationPtr> ViewDirectoryTreeStep::run(AbstractTavrelSDK& sdk) {
  const std::string workspace = workspace_of(sdk);
  std::string tree;
  try {
    tree = display_tree(workspace);
  } catch (const std::exception& e) {
    logger().warning(std::string("Exception Occurred! Failed to Generate Tree:: ") + e.what());
    throw TavrelCustomException("The folder tree of " + workspace + " could not be read: " + e.what(),
                                "Failed to View Directory Tree");
  }
  description = "```\n" + tree + "\n```";
  co_return std::make_shared<TextObservation>(*description);
}

void ChatEditFileStep::declare_fields(KindBuilder<ChatEditFileStep>& k) {
  k.field(&ChatEditFileStep::filename, "filename").required().description("The name of the file to edit.");
  k.field(&ChatEditFileStep::instructions, "instructions")
      .required()
      .description("The instructions to edit the file.");
}
TAVREL_DEFINE_KIND(ChatEditFileStep, "plugins.steps")

boost::asio::awaitable<ObservationPtr> ChatEditFileStep::run(AbstractTavrelSDK& sdk) {
  const std::string workspace = workspace_of(sdk);
  std::string path = resolve_inside_workspace(workspace, filename);
  std::error_code ec;
  if (!std::filesystem::path(filename).is_absolute() && !std::filesystem::exists(path, ec)) {
    // A relative name missing from the workspace folder may still name a file
    // open in the IDE. The SDK would take any open file of that name, and
    // open files may lie outside the workspace: only one inside will do.
    const std::vector<std::string> open_files = co_await sdk.ide()->getOpenFiles();
    path = open_file_inside_workspace(workspace, filename, open_files);
  }
  co_await sdk.edit_file(path, instructions);
  co_return nullptr;
}

StepPtr make_edit_highlighted_code_step(const std::string& user_input) {
  return EditHighlightedCodeStep::build({{"user_input", Value(user_input)}});
}

std::vector<StepPtr> default_chat_functions() {
  auto add_file = make_record<AddFileStep>();
  auto edit_file = make_record<ChatEditFileStep>();
  auto add_directory = make_record<AddDirectoryStep>();
  auto delete_file = make_record<DeleteFileStep>();
  auto run_command = make_record<RunTerminalCommandStep>();
  return {add_file,
          edit_file,
          make_edit_highlighted_code_step(""),
          make_record<ViewDirectoryTreeStep>(),
          add_directory,
          delete_file,
          run_command};
}

void ChatWithFunctions::declare_fields(KindBuilder<ChatWithFunctions>& k) {
  k.field(&ChatWithFunctions::user_input, "user_input").required();
  k.field(&ChatWithFunctions::functions, "functions");
}
TAVREL_DEFINE_KIND(ChatWithFunctions, "plugins.steps")

// Takes a finished function call of the model: records it in the chat's own
// context and gives the kind to build with its parameters. Fails when the
// arguments are no JSON or the function is not offered.
std::pair<const KindInfo*, json::value> ChatWithFunctions::record_call(
    std::string fn_name, std::string arguments, const std::map<std::string, const KindInfo*>& offered) {
  // Models sometimes answer a request to change code with a call of a
  // "python" function that was never offered: that is the code editor.
  if (fn_name == "python" && !offered.contains("python")) {
    fn_name = "EditHighlightedCodeStep";
    arguments = "{\"user_input\": " + json::serialize(json::value(user_input)) + "}";
  }
  if (arguments.empty()) arguments = "{}";
  std::error_code ec;
  json::value parsed = json::parse(arguments, ec);
  if (ec) throw TavrelCustomException("The model returned invalid JSON. Please try again");

  ChatMessage call_message("assistant", std::nullopt, "Called function " + fn_name);
  FunctionCall call;
  call.name = fn_name;
  call.arguments = arguments;
  call_message.function_call = std::move(call);
  chat_context.push_back(std::move(call_message));

  auto offered_kind = offered.find(fn_name);
  if (offered_kind == offered.end())
    throw TavrelCustomException("The model tried to call a function (" + fn_name +
                                ") that does not exist. Please try again.");
  // The user's own words, not the model's rendering of them.
  if (parsed.is_object() && fn_name == "EditHighlightedCodeStep") parsed.as_object()["user_input"] = user_input;
  if (parsed.is_object() && fn_name == "EditFile") parsed.as_object()["instructions"] = user_input;
  return {offered_kind->second, std::move(parsed)};
}

boost::asio::awaitable<ObservationPtr> ChatWithFunctions::run(AbstractTavrelSDK& sdk) {
  co_await sdk.update_ui();
  std::map<std::string, const KindInfo*> offered;
  json::array schemas;
  for (const auto& step : functions) {
    if (!step) continue;
    offered[without_spaces(step->name)] = &step->kind();
    schemas.push_back(step_to_json_schema(*step));
  }
  chat_context.emplace_back("user", user_input, user_input);

  std::optional<std::string> last_name;
  json::value last_params;
  // The calls of this chat: the entry of the step each ran, and the call and
  // its outcome as the model is sent them.
  struct Exchange {
    HistoryNodePtr entry;
    ChatMessages messages;
  };
  std::vector<Exchange> exchanges;
  while (true) {
    load_environment_once();
    LLMPtr model = model_factory ? model_factory() : function_calling_model();
    co_await sdk.start_model(model);

    std::string reply, fn_name, arguments;
    bool function_call = false;
    std::shared_ptr<MessageStep> message;
    {
      ChatMessages context = co_await sdk.get_chat_context();
      // A call whose entry is hidden (a hidden step, or a failed one the user
      // deleted) is not in the session's chat; the model still learns how it
      // ended.
      for (const Exchange& exchange : exchanges) {
        if (exchange.entry && !exchange.entry->step->hide) continue;
        context.insert(context.end(), exchange.messages.begin(), exchange.messages.end());
      }
      RequestArgs args;
      args["functions"] = schemas;
      ChatStreamPtr stream = model->stream_chat(std::move(context), std::move(args));
      while (auto delta = co_await stream->next()) {
        // The answer shows in its message step; deleting either stops the chat.
        if (sdk.step_was_deleted(*this) || (message && sdk.step_was_deleted(*message))) co_return nullptr;
        const auto* content = delta->if_contains("content");
        if (content && content->is_string()) {
          reply += std::string(content->get_string());
          if (!message) {
            message = std::make_shared<MessageStep>();
            message->name = "Chat";
            message->message = reply;
            message->post_init();
            co_await sdk.run_step(message);
          } else {
            // The message as well: the autopilot refreshes the description from it.
            message->message = reply;
            message->description = reply;
          }
          co_await sdk.update_ui();
        } else if (const auto* call = delta->if_contains("function_call"); call || !fn_name.empty()) {
          function_call = true;
          if (call && call->is_object()) {
            if (const auto* a = call->as_object().if_contains("arguments"); a && a->is_string())
              arguments += std::string(a->get_string());
            if (const auto* n = call->as_object().if_contains("name"); n && n->is_string())
              fn_name += std::string(n->get_string());
          }
        }
      }
    }

    if (!function_call) {
      chat_context.emplace_back("assistant", reply, reply);
      co_return nullptr;
    }
    std::pair<const KindInfo*, json::value> call = record_call(fn_name, arguments, offered);
    const ChatMessage call_message = chat_context.back();
    const std::string function = call_message.function_call->name;
    const KindInfo* called = call.first;
    json::value parsed = std::move(call.second);
    StepPtr step = std::static_pointer_cast<Step>(called->build_from_json(parsed));
    if (last_name == called->name && last_params == parsed) co_return nullptr;
    last_name = called->name;
    last_params = parsed;
    ObservationPtr observation = co_await sdk.run_step(step);
    // The model is sent the call and its outcome, not the step's later
    // description: its entry in the chat is the pair.
    HistoryNodePtr entry = entry_of_call(*sdk.history(), step, observation);
    ChatMessage result("function", function_outcome(entry, observation, function), "Result of function " + function,
                       function);
    if (entry) {
      entry->step->manage_own_chat_context = true;
      entry->step->chat_context = {call_message, result};
    }
    exchanges.push_back({entry, {call_message, std::move(result)}});
    co_await sdk.update_ui();
  }
}

}  // namespace tavrel
