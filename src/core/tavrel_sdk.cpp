/*
 * Gives a running step its means to act on a session: files, shell commands, the user, the chat
 * history and the models. create links the object with its autopilot and starts the models; later
 * calls reach the session through a weak pointer, so a call made after the session has ended fails
 * cleanly or does nothing. Most file operations turn a name into a path, build a step through the
 * autopilot's services and hand it to run_step. Started models report back through the callbacks
 * of start_model, which add logs and token counts to the current history node.
 */
#include "core/tavrel_sdk.h"

#include <filesystem>
#include <stdexcept>

#include "core/autopilot.h"
#include "core/config_loader.h"
#include "core/ide_protocol.h"
#include "libs/llm/model_prices.h"
#include "libs/util/telemetry/telemetry.h"

namespace tavrel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// start_model reads ide_ and the link to the autopilot, so both are set before the models receive
// the SDK. The object must come from make_shared, because weak_from_this gives a usable pointer
// only when a shared_ptr owns the object.
asio::awaitable<std::shared_ptr<TavrelSDK>> TavrelSDK::create(std::shared_ptr<Autopilot> autopilot) {
  auto sdk = std::make_shared<TavrelSDK>();
  sdk->ide_ = autopilot->ide;
  sdk->context_ = autopilot->context;
  sdk->autopilot_ = autopilot;
  // At once, so that the history is reachable while the models start.
  autopilot->tavrel_sdk = sdk;

  // A loader set on the autopilot takes the place of load_config. Both read the history, so it
  // must exist before create is called.
  sdk->config_ = autopilot->config_loader ? autopilot->config_loader(*autopilot->history)
                                          : load_config(*autopilot->history, autopilot->services());
  sdk->models_ = sdk->config_->models;
  if (!sdk->models_) throw std::runtime_error("The configuration has no models");
  co_await sdk->models_->start(*sdk, sdk->config_->system_message);
  autopilot->telemetry().setup(sdk->ide_->unique_id, sdk->config_->allow_anonymous_telemetry);
  co_return sdk;
}

// Turns the weak link into a shared pointer. Callers that wait keep the result in a local, so the
// autopilot stays alive across their co_await even if its other owners let go.
std::shared_ptr<Autopilot> TavrelSDK::autopilot() const {
  auto a = autopilot_.lock();
  if (!a) throw std::logic_error("The session of this step has ended");
  return a;
}

std::shared_ptr<History> TavrelSDK::history() const { return autopilot()->history; }

// Fills in the options that the model's flags ask for, plus the usage and telemetry callbacks,
// which are set for every model. The callbacks hold the SDK weakly, because a strong pointer kept
// by a model would form a cycle: the SDK owns its models.
asio::awaitable<void> TavrelSDK::start_model(LLMPtr llm) {
  if (!llm) throw std::invalid_argument("No model to start");
  StartOptions options;
  if (llm->requires_api_key) options.api_key = co_await get_user_secret(*llm->requires_api_key);
  if (llm->requires_unique_id) options.unique_id = ide_->unique_id;
  if (llm->requires_write_log) {
    // The model may outlive a step; it holds the SDK weakly.
    std::weak_ptr<TavrelSDK> weak = weak_from_this();
    options.write_log = [weak](const std::string& message) {
      if (auto sdk = weak.lock()) sdk->write_log(message);
    };
  }
  {
    std::weak_ptr<TavrelSDK> weak = weak_from_this();
    options.record_usage = [weak](const std::string& model, const TokenUsage& usage) {
      if (auto sdk = weak.lock()) sdk->record_usage(model, usage);
    };
  }
  // The process's telemetry object outlives every session and its models.
  PostHogLogger* telemetry = &autopilot()->telemetry();
  options.capture_event = [telemetry](const std::string& event, const boost::json::object& properties) {
    telemetry->capture_event(event, properties);
  };
  co_await llm->start(std::move(options));
}

// Without a current node the message is dropped. node_changed follows the push so that what it
// announces already includes the new line.
void TavrelSDK::write_log(const std::string& message) {
  auto a = autopilot();
  if (HistoryNodePtr node = a->history->get_current()) {
    node->logs.push_back(message);
    a->node_changed(node.get());
  }
}

void TavrelSDK::record_usage(const std::string& model, const TokenUsage& usage) {
  auto a = autopilot_.lock();
  if (!a) return;  // the session ended while the call was in flight
  // Counts only, never the text.
  a->telemetry().capture_event("model_usage", {{"model", model},
                                               {"input_tokens", usage.input_tokens},
                                               {"output_tokens", usage.output_tokens},
                                               {"cache_read_tokens", usage.cache_read_tokens},
                                               {"cache_write_tokens", usage.cache_write_tokens},
                                               {"estimated", usage.estimated}});
  HistoryNodePtr node = a->history->get_current();
  if (!node) return;
  // The configuration is absent until create has loaded it; the empty table stands in so that a
  // price lookup still has something to refer to.
  static const ModelPrices none;
  const ModelPrices& own = config_ ? config_->model_prices : none;
  const std::optional<double> cost = usage_cost(model, usage, own);
  // Must be read before the next line, which creates the usage object and would make every call
  // look like a later one.
  const bool first = !node->usage;
  boost::json::object& sum = node->usage ? *node->usage : node->usage.emplace();
  // A key that is missing or holds something other than an integer counts as 0. With 1200 stored
  // and n = 300 the key becomes 1500; on a fresh object it becomes 300.
  auto add = [&](const char* key, std::int64_t n) {
    const boost::json::value* v = sum.if_contains(key);
    sum[key] = (v && v->is_int64() ? v->get_int64() : 0) + n;
  };
  add("input_tokens", usage.input_tokens);
  add("output_tokens", usage.output_tokens);
  add("cache_read_tokens", usage.cache_read_tokens);
  add("cache_write_tokens", usage.cache_write_tokens);
  add("calls", 1);
  const boost::json::value* estimated = sum.if_contains("estimated");
  // Once one call was estimated, the node's sum stays marked as estimated, whatever later calls
  // report.
  sum["estimated"] = usage.estimated || (estimated && estimated->is_bool() && estimated->get_bool());
  // A cost is shown only while every call of the node has a price.
  const boost::json::value* before = sum.if_contains("cost");
  // With calls costing 0.02, unknown and 0.01, the cost goes 0.02, null, null: after the second
  // call the stored value is no double and first is false, so a later price cannot revive a
  // partial sum. The lookup of the old cost comes after the writes above, since inserting a key
  // may move the object's values.
  if (cost && (first || (before && before->is_double())))
    sum["cost"] = (before && before->is_double() ? before->get_double() : 0.0) + *cost;
  else
    sum["cost"] = nullptr;
  a->node_changed(node.get());
}

// Finds an existing file or folder for a path. An absolute path is returned without a check; a
// relative one is tried under the workspace, then matched against the open files by its last
// component. So "src/a.cpp" may resolve to an open "/other/a.cpp" when the workspace has no such
// file. The first match wins.
asio::awaitable<std::string> TavrelSDK::_ensure_absolute_path(std::string path) {
  if (fs::path(path).is_absolute()) co_return path;
  const fs::path joined = fs::path(ide_->workspace_directory) / path;
  // The overload with an error code does not throw: a path that cannot be examined counts as
  // absent and the search goes on with the open files.
  std::error_code ec;
  if (fs::exists(joined, ec)) co_return joined.string();
  const std::string wanted = fs::path(path).filename().string();
  for (const std::string& open_file : co_await ide_->getOpenFiles()) {
    if (fs::path(open_file).filename().string() == wanted) co_return open_file;
  }
  throw std::runtime_error("Path " + path + " does not exist");
}

// For things about to be created: unlike _ensure_absolute_path it does not ask whether the path
// exists.
std::string TavrelSDK::new_path(const std::string& path) const {
  if (fs::path(path).is_absolute()) return path;
  return (fs::path(ide_->workspace_directory) / path).string();
}

asio::awaitable<ObservationPtr> TavrelSDK::run_step(StepPtr step) {
  auto a = autopilot();
  co_return co_await a->_run_singular_step(std::move(step));
}

// The description replaces the step's own even when none is given, while the name is replaced only
// when one is passed.
asio::awaitable<ObservationPtr> TavrelSDK::apply_filesystem_edit(RecordPtr edit, std::optional<std::string> name,
                                                                 std::optional<std::string> description) {
  StepPtr step = autopilot()->services().file_system_edit_step(std::move(edit));
  step->description = std::move(description);
  if (name) step->name = *name;
  co_return co_await run_step(step);
}

asio::awaitable<std::string> TavrelSDK::wait_for_user_input() {
  auto a = autopilot();
  co_return co_await a->wait_for_user_input();
}

asio::awaitable<ObservationPtr> TavrelSDK::wait_for_user_confirmation(std::string prompt) {
  co_return co_await run_step(autopilot()->services().wait_for_user_confirmation_step(prompt));
}

// The result is the text of the step's observation. A null observation, or one of another type,
// gives an empty string rather than an error.
asio::awaitable<std::string> TavrelSDK::run(std::vector<std::string> commands, std::optional<std::string> cwd,
                                            std::optional<std::string> name,
                                            std::optional<std::string> description, bool handle_error) {
  StepPtr step = autopilot()->services().shell_commands_step(std::move(commands), std::move(cwd), handle_error);
  step->description = std::move(description);
  if (name) step->name = *name;
  ObservationPtr observation = co_await run_step(step);
  auto text = std::dynamic_pointer_cast<TextObservation>(observation);
  co_return text ? text->text : std::string();
}

asio::awaitable<ObservationPtr> TavrelSDK::edit_file(std::string filename, std::string prompt,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> description,
                                                     std::optional<Range> range) {
  const std::string filepath = co_await _ensure_absolute_path(filename);
  co_await ide_->setFileOpen(filepath);
  const std::string contents = co_await ide_->readFile(filepath);
  // Without a range the edit covers the whole file, whose extent is taken from the contents just
  // read.
  ModelEditRequest request;
  request.range_in_files.push_back(range ? RangeInFile(filepath, *range)
                                         : *RangeInFile::from_entire_file(filepath, contents));
  request.user_input = std::move(prompt);
  request.description = description.value_or("");
  request.name = std::move(name);
  co_return co_await run_step(autopilot()->services().model_edit_step(std::move(request)));
}

// Applies the edit directly through the IDE instead of run_step, so this method creates no
// sub-step. The previous contents are read first because the edit is built from them.
asio::awaitable<void> TavrelSDK::append_to_file(std::string filename, std::string content) {
  const std::string filepath = co_await _ensure_absolute_path(filename);
  const std::string previous = co_await ide_->readFile(filepath);
  co_await ide_->applyFileSystemEdit(FileEdit::from_append(filepath, previous, std::move(content)));
}

asio::awaitable<ObservationPtr> TavrelSDK::add_file(std::string filename, std::optional<std::string> content) {
  const std::string filepath = new_path(filename);
  const fs::path parent = fs::path(filepath).parent_path();
  // The parent is empty when the path is a bare file name, and create_directories would fail on an
  // empty path. Folders that already exist are no error.
  if (!parent.empty()) fs::create_directories(parent);
  co_return co_await apply_filesystem_edit(std::make_shared<AddFile>(filepath, content.value_or("")));
}

asio::awaitable<ObservationPtr> TavrelSDK::delete_file(std::string filename) {
  const std::string filepath = co_await _ensure_absolute_path(filename);
  co_return co_await apply_filesystem_edit(std::make_shared<DeleteFile>(filepath));
}

asio::awaitable<ObservationPtr> TavrelSDK::add_directory(std::string path) {
  co_return co_await apply_filesystem_edit(std::make_shared<AddDirectory>(new_path(path)));
}

asio::awaitable<ObservationPtr> TavrelSDK::delete_directory(std::string path) {
  const std::string resolved = co_await _ensure_absolute_path(path);
  co_return co_await apply_filesystem_edit(std::make_shared<DeleteDirectory>(resolved));
}

asio::awaitable<std::string> TavrelSDK::get_user_secret(std::string env_var) {
  co_return co_await ide_->getUserSecret(std::move(env_var));
}

void TavrelSDK::set_loading_message(const std::string&) {
  throw NotImplementedError("set_loading_message is not implemented");
}

ChatMessages insert_context_messages(ChatMessages history, const ChatMessages& context) {
  if (context.empty()) return history;
  // With five messages ending in the user's, back is 2 and the context goes in at index 3, before
  // the fourth message. With a single user message the size does not exceed back, so the context
  // goes to the front.
  std::size_t back = 1;
  if (!history.empty() && (history.back().role == "user" || history.back().role == "function")) back = 2;
  const std::size_t at = history.size() > back ? history.size() - back : 0;
  history.insert(history.begin() + static_cast<std::ptrdiff_t>(at), context.begin(), context.end());
  return history;
}

asio::awaitable<ChatMessages> TavrelSDK::get_chat_context() {
  auto a = autopilot();
  ChatMessages messages = a->history->to_chat_history();
  ChatMessages context_messages;
  if (a->context_manager) context_messages = co_await a->context_manager->get_chat_messages();
  co_return insert_context_messages(std::move(messages), context_messages);
}

std::vector<RangeInFileWithContents> TavrelSDK::get_code_context(bool only_editing) const {
  auto a = autopilot();
  if (!a->context_manager) return {};
  return a->context_manager->get_code_context(only_editing);
}

asio::awaitable<void> TavrelSDK::update_ui() {
  auto a = autopilot();
  co_await a->update_subscribers();
}

asio::awaitable<void> TavrelSDK::clear_history() {
  auto a = autopilot();
  co_await a->clear_history();
}

std::vector<std::string> TavrelSDK::search_context_index(const std::string& query, std::size_t limit) {
  auto a = autopilot();
  if (!a->context_manager) return {};
  std::vector<std::string> lines;
  // A hit named "a.cpp" with the description "src/a.cpp" becomes "a.cpp (src/a.cpp)"; an empty
  // description, or one equal to the name, leaves the name alone.
  for (const auto& hit : a->context_manager->search_index(query, limit))
    lines.push_back(hit.description.empty() || hit.description == hit.name ? hit.name
                                                                           : hit.name + " (" + hit.description + ")");
  return lines;
}

bool TavrelSDK::current_step_was_deleted() const {
  HistoryNodePtr node = autopilot()->history->get_current();
  return node && node->deleted;
}

// Compares addresses, not contents, so a copy of a step is not found. A step outside the timeline
// counts as not deleted.
bool TavrelSDK::step_was_deleted(const Step& step) const {
  const auto& timeline = autopilot()->history->timeline;
  // Recent nodes first: a running step's node is near the end.
  for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
    if ((*it)->step.get() == &step) return (*it)->deleted;
  }
  return false;
}

}  // namespace tavrel
