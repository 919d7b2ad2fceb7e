#include "core/autopilot.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "core/config_loader.h"
#include "core/engine_steps.h"
#include "core/reversible_step.h"
#include "core/tavrel_sdk.h"
#include "libs/llm/errors.h"
#include "libs/util/async/async_task.h"
#include "libs/util/diff/traceback_parsers.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace asio = boost::asio;

// ---------------------------------------------------------------- error titles

std::string get_error_title(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const APIError&) {
    return "OpenAI is overloaded with requests. Please try again.";
  } catch (const RateLimitError&) {
    return "This OpenAI API key has been rate limited. Please try again.";
  } catch (const Timeout&) {
    return "OpenAI timed out. Please try again.";
  } catch (const InvalidRequestError& e) {
    if (e.context_length_exceeded()) return e.what();
    return "Invalid request sent to OpenAI. Please try again.";
  } catch (const PayloadError&) {
    return "The request to OpenAI failed. Please try again.";
  } catch (const APIConnectionError&) {
    return "The request failed. Please check your internet connection and try again. If this issue persists, you "
           "can use our API key for free by going to VS Code settings and changing the value of "
           "tavrel.OPENAI_API_KEY to \"\"";
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    if (text.find("rate_limit_ip_middleware") != std::string_view::npos)
      return "You have reached your limit for free usage of our token. You can continue using Tavrel by entering "
             "your own OpenAI API key in VS Code settings.";
    if (text.starts_with("Cannot connect to host"))
      return "The request failed. Please check your internet connection and try again.";
  } catch (...) {
  }
  return exception_title(error);
}

// ---------------------------------------------------------------- creation and state

Autopilot::Autopilot(IdePtr i, TaskGroup& tasks, PostHogLogger& telemetry)
    : ide(std::move(i)),
      state_text_([this](const HistoryNode& node) { return running_nodes_.count(&node) > 0; }),
      telemetry_(&telemetry),
      tasks_(std::make_unique<TaskGroup>(tasks, "autopilot")) {}

std::shared_ptr<Autopilot> Autopilot::create(IdePtr ide, TaskGroup& tasks, PostHogLogger& telemetry,
                                             std::shared_ptr<FullState> full_state) {
  std::shared_ptr<Autopilot> autopilot(new Autopilot(std::move(ide), tasks, telemetry));
  autopilot->full_state = full_state;
  autopilot->history = full_state && full_state->history ? full_state->history : History::from_empty();
  const KindInfo* policy_kind = find_kind("DefaultPolicy");
  if (policy_kind && !policy_kind->is_abstract() && policy_kind->is_subkind_of(Policy::kind_info()))
    autopilot->policy = std::static_pointer_cast<Policy>(policy_kind->build(Value::Object{}));
  return autopilot;
}

TavrelConfigPtr Autopilot::config() const { return tavrel_sdk ? tavrel_sdk->config_ : nullptr; }

SessionContext& Autopilot::session_context() {
  if (!context_manager) throw std::logic_error("The session has not started: it has no context manager yet");
  return *context_manager;
}

asio::awaitable<void> Autopilot::start() {
  auto self = shared_from_this();
  co_await TavrelSDK::create(self);
  const TavrelConfigPtr cfg = config();
  if (cfg->policy_override) policy = cfg->policy_override;
  context_manager = co_await create_session_context(*cfg, ide);
  co_await context_manager->load_index(ide->workspace_directory);
}

std::vector<SlashCommandDescription> Autopilot::get_available_slash_commands() const {
  std::vector<SlashCommandDescription> out;
  const TavrelConfigPtr cfg = config();
  if (!cfg) return out;
  for (const auto& c : or_empty(cfg->custom_commands)) {
    SlashCommandDescription d;
    d.name = c->name;
    d.description = c->description;
    out.push_back(std::move(d));
  }
  for (const auto& c : or_empty(cfg->slash_commands)) {
    SlashCommandDescription d;
    d.name = c->name;
    d.description = c->description;
    out.push_back(std::move(d));
  }
  return out;
}

asio::awaitable<std::shared_ptr<FullState>> Autopilot::get_full_state() {
  auto self = shared_from_this();
  auto state = std::make_shared<FullState>();
  state->history = history;
  state->active = _active;
  state->user_input_queue = _main_user_input_queue;
  state->slash_commands = get_available_slash_commands();
  state->adding_highlighted_code = context_manager ? context_manager->adding_highlighted_code() : false;
  if (context_manager) state->selected_context_items = co_await context_manager->get_selected_items();
  full_state = state;
  co_return state;
}

void Autopilot::on_update(UpdateCallback callback) { _on_update_callbacks.push_back(std::move(callback)); }

asio::awaitable<void> Autopilot::update_subscribers() {
  auto self = shared_from_this();
  auto state = co_await get_full_state();
  if (_on_update_callbacks.empty()) co_return;
  StateTextPtr text = state_text_.write(*state);
  // A subscriber may subscribe another one while it is being told.
  const auto callbacks = _on_update_callbacks;
  for (const auto& callback : callbacks) co_await callback(state, text);
}

// ---------------------------------------------------------------- history nodes

bool Autopilot::in_history(const HistoryNodePtr& node) const { return index_of(node) >= 0; }

std::int64_t Autopilot::index_of(const HistoryNodePtr& node) const {
  const auto& timeline = history->timeline;
  auto it = std::find(timeline.begin(), timeline.end(), node);
  return it == timeline.end() ? -1 : static_cast<std::int64_t>(it - timeline.begin());
}

void Autopilot::hide_step(const HistoryNodePtr& node, bool hide) {
  node->step->hide = hide;
  node_changed(node.get());
}

namespace {

HistoryNodePtr node_at(const History& history, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(history.timeline.size()))
    throw std::out_of_range("There is no history entry at index " + std::to_string(index));
  return history.timeline[static_cast<std::size_t>(index)];
}

}  // namespace

asio::awaitable<void> Autopilot::clear_history() {
  auto self = shared_from_this();
  history = History::from_empty();
  _main_user_input_queue.clear();
  _active = false;
  if (context_manager) co_await context_manager->clear_context();
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::retry_at_index(std::int64_t index) {
  auto self = shared_from_this();
  hide_step(node_at(*history, index), true);
  _retry_queue.post(std::to_string(index), nullptr);
  co_return;
}

asio::awaitable<void> Autopilot::delete_at_index(std::int64_t index) {
  auto self = shared_from_this();
  HistoryNodePtr node = node_at(*history, index);
  node->step->hide = true;
  node->deleted = true;
  node->active = false;
  node_changed(node.get());
  co_await update_subscribers();
}

void Autopilot::handle_manual_edits(std::vector<std::shared_ptr<FileEditWithFullContents>> edits) {
  for (auto& edit : edits) _manual_edits_buffer.push_back(std::move(edit));
}

// ---------------------------------------------------------------- user input

asio::awaitable<void> Autopilot::accept_user_input(std::string user_input) {
  auto self = shared_from_this();
  _main_user_input_queue.push_back(std::move(user_input));
  // Decided before the push, which may let other inputs in: the call that
  // found the queue empty works through it.
  const bool works_the_queue = _main_user_input_queue.size() == 1;
  co_await update_subscribers();
  if (!works_the_queue || _main_user_input_queue.empty()) co_return;
  std::string first = std::move(_main_user_input_queue.front());
  _main_user_input_queue.erase(_main_user_input_queue.begin());
  co_await update_subscribers();
  co_await run_from_step(make_user_input_step(first));
  while (!_main_user_input_queue.empty()) {
    std::string next = std::move(_main_user_input_queue.front());
    _main_user_input_queue.erase(_main_user_input_queue.begin());
    co_await run_from_step(make_user_input_step(next));
  }
}

void Autopilot::give_user_input(std::string input, std::int64_t index) {
  _user_input_queue.post(std::to_string(index), boost::json::value(input));
}

asio::awaitable<std::string> Autopilot::wait_for_user_input() {
  auto self = shared_from_this();
  _active = false;
  co_await update_subscribers();
  const boost::json::value reply = co_await _user_input_queue.get(std::to_string(history->current_index));
  _active = true;
  co_await update_subscribers();
  co_return reply.is_string() ? std::string(reply.as_string()) : boost::json::serialize(reply);
}

asio::awaitable<void> Autopilot::accept_refinement_input(std::string user_input, std::int64_t index) {
  auto self = shared_from_this();
  co_await _request_halt();
  co_await reverse_to_index(index);
  co_await run_from_step(make_user_input_step(user_input));
}

asio::awaitable<void> Autopilot::reverse_to_index(std::int64_t index) {
  auto self = shared_from_this();
  const std::int64_t stop = std::max<std::int64_t>(index, 0);
  try {
    while (history->current_index >= stop) {
      HistoryNodePtr node = history->get_current();
      history->step_back();
      if (auto step = node ? std::dynamic_pointer_cast<ReversibleStep>(node->step) : nullptr) {
        if (!tavrel_sdk) throw std::logic_error("The session has not started");
        co_await step->reverse(*tavrel_sdk);
      }
      co_await update_subscribers();
    }
  } catch (const std::exception& e) {
    logger().debug(e.what());
  }
}

asio::awaitable<void> Autopilot::_request_halt() {
  auto self = shared_from_this();
  if (_active) {
    _should_halt = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (_active) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  _should_halt = false;
}

// ---------------------------------------------------------------- IDE and panel events

asio::awaitable<void> Autopilot::handle_command_output(std::string output) {
  auto self = shared_from_this();
  const TavrelConfigPtr cfg = config();
  if (!cfg) throw std::logic_error("The session has not started");
  using Reader = std::optional<std::string> (*)(std::string_view);
  for (Reader reader : {static_cast<Reader>(get_python_traceback), static_cast<Reader>(get_javascript_traceback)}) {
    if (!reader(output)) continue;
    for (const auto& entry : or_empty(cfg->on_traceback)) {
      if (!entry || !entry->step) continue;
      Value::Object values;
      values.emplace_back("output", output);
      if (entry->params) {
        for (const auto& [key, value] : *entry->params) {
          Value v = Value::from_json(value);
          if (key == "output") values.front().second = std::move(v);
          else values.emplace_back(std::string(key), std::move(v));
        }
      }
      auto step = std::static_pointer_cast<Step>(entry->step.kind->build(values));
      co_await _run_singular_step(step);
    }
  }
}

asio::awaitable<void> Autopilot::handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files) {
  auto self = shared_from_this();
  co_await session_context().handle_highlighted_code(std::move(range_in_files));
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::delete_context_with_ids(std::vector<std::string> ids) {
  auto self = shared_from_this();
  co_await session_context().delete_context_with_ids(std::move(ids));
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::toggle_adding_highlighted_code() {
  auto self = shared_from_this();
  SessionContext& context_of_session = session_context();
  context_of_session.set_adding_highlighted_code(!context_of_session.adding_highlighted_code());
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::set_editing_at_ids(std::vector<std::string> ids) {
  auto self = shared_from_this();
  co_await session_context().set_editing_at_ids(std::move(ids));
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::select_context_item(std::string id, std::string query) {
  auto self = shared_from_this();
  co_await session_context().select_context_item(std::move(id), std::move(query));
  co_await update_subscribers();
}

// ---------------------------------------------------------------- runs

asio::awaitable<void> Autopilot::run_policy() {
  auto self = shared_from_this();
  const TavrelConfigPtr cfg = config();
  if (!cfg) throw std::logic_error("The session has not started");
  StepPtr first = policy ? policy->next(*cfg, *history) : nullptr;
  co_await run_from_step(first);
}

asio::awaitable<void> Autopilot::run_from_observation(ObservationPtr) { co_await run_policy(); }

asio::awaitable<void> Autopilot::run_from_step(StepPtr step) {
  auto self = shared_from_this();
  _active = true;
  StepPtr next = std::move(step);
  bool is_future = false;
  std::exception_ptr failure;
  try {
    const TavrelConfigPtr cfg = config();
    if (!cfg) throw std::logic_error("The session has not started");
    while (next && !_should_halt) {
      if (is_future) {
        // The fresh node takes the removed one's place and becomes current,
        // so take_next_step goes on with the future nodes after it.
        history->remove_current_and_substeps();
        history->step_back();
      }
      co_await _run_singular_step(next, is_future);
      StepPtr proposed = policy ? policy->next(*cfg, *history) : nullptr;
      if (proposed) {
        next = std::move(proposed);
        is_future = false;
      } else if (history->has_future()) {
        next = history->take_next_step();
        is_future = true;
      } else {
        next = nullptr;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  _active = false;
  co_await update_subscribers();
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Keeps a node marked as running for as long as its step runs.
class RunningMark {
 public:
  RunningMark(std::unordered_set<const HistoryNode*>& set, const HistoryNode* node) : set_(set), node_(node) {
    set_.insert(node_);
  }
  ~RunningMark() { release(); }
  void release() {
    if (node_) set_.erase(node_);
    node_ = nullptr;
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::unordered_set<const HistoryNode*>& set_;
  const HistoryNode* node_;
};

bool is_disallowed(const TavrelConfigPtr& cfg, const Step& step) {
  if (!cfg) return false;
  const auto& names = or_empty(cfg->disallowed_steps);
  return std::find(names.begin(), names.end(), step.kind().name) != names.end();
}

asio::awaitable<void> describe_step(std::shared_ptr<Autopilot> autopilot, StepPtr step, HistoryNodePtr node) {
  std::string description = co_await step->describe(autopilot->tavrel_sdk->models_);
  step->description = std::move(description);
  autopilot->node_changed(node.get());
  co_await autopilot->update_subscribers();
}

asio::awaitable<void> show_description_error(std::shared_ptr<Autopilot> autopilot, std::exception_ptr error) {
  co_await autopilot->tavrel_sdk->run_step(make_display_error_step(error));
}

}  // namespace

void Autopilot::start_description_task(StepPtr step, HistoryNodePtr node) {
  auto self = shared_from_this();
  const std::string name = "describe " + step->name;
  create_async_task(*tasks_, describe_step(self, std::move(step), std::move(node)),
                    [self](std::exception_ptr error) { return show_description_error(self, error); }, name);
}

asio::awaitable<ObservationPtr> Autopilot::_run_singular_step(StepPtr step, bool is_future_step) {
  auto self = shared_from_this();
  if (!step) throw std::invalid_argument("No step to run");
  if (!tavrel_sdk) throw std::logic_error("The session has not started");
  if (is_disallowed(config(), *step)) co_return nullptr;

  telemetry_->capture_event("step run", {{"step_name", step->name}, {"params", step->to_json()}});

  if (!is_future_step && !_manual_edits_buffer.empty()) {
    auto edits = std::move(_manual_edits_buffer);
    _manual_edits_buffer.clear();
    co_await _run_singular_step(make_manual_edit_step(edits));
  }

  HistoryNodePtr node = HistoryNode::make(step, _step_depth);
  history->add_node(node);
  RunningMark running(running_nodes_, node.get());
  co_await update_subscribers();

  ++_step_depth;
  ObservationPtr observation;
  std::exception_ptr failure;
  try {
    observation = co_await (*step)(*tavrel_sdk);
  } catch (...) {
    failure = std::current_exception();
  }
  running.release();

  if (failure) {
    if (node->deleted || !in_history(node)) {
      // Deleted or cleared away while it ran: nothing to show.
      --_step_depth;
      co_return nullptr;
    }
    observation = co_await handle_step_failure(step, node, failure);
  } else {
    --_step_depth;
    if (in_history(node)) {
      node->observation = observation;
      node->active = false;
      node_changed(node.get());
      co_await update_subscribers();
    }
  }
  start_description_task(step, node);
  co_return observation;
}

asio::awaitable<ObservationPtr> Autopilot::handle_step_failure(StepPtr step, HistoryNodePtr node,
                                                                 std::exception_ptr error) {
  std::string text;
  std::string title;
  StepPtr with_step;
  try {
    std::rethrow_exception(error);
  } catch (const TavrelCustomException& e) {
    text = e.message;
    title = e.title;
    with_step = e.with_step;
  } catch (...) {
    text = format_exception(error);
    title = get_error_title(error);
  }
  logger().error("Error while running step: \n" + text + "\n" + title);
  telemetry_->capture_event("step error", {{"error_message", text},
                                        {"error_title", title},
                                        {"step_name", step->name},
                                        {"params", step->to_json()}});
  auto result = std::make_shared<InternalErrorObservation>(title, text);

  const bool was_hidden = step->hide;
  step->hide = false;
  node_changed(node.get());

  // The failed step's node is the nearest one back with its name; the nodes
  // after it are its sub-steps, hidden.
  HistoryNodePtr error_node;
  const auto& timeline = history->timeline;
  for (std::int64_t i = std::min<std::int64_t>(history->current_index, static_cast<std::int64_t>(timeline.size()) - 1);
       i >= 0; --i) {
    const HistoryNodePtr& candidate = timeline[static_cast<std::size_t>(i)];
    if (candidate->step->name == step->name) {
      error_node = candidate;
      break;
    }
    hide_step(candidate, true);
  }
  if (!error_node) error_node = node;
  error_node->observation = result;
  error_node->active = false;
  node_changed(error_node.get());
  co_await update_subscribers();

  if (with_step) co_await _run_singular_step(with_step);

  // Suspended until the user retries; other runs go on meanwhile.
  _active = false;
  co_await update_subscribers();
  co_await _retry_queue.get(std::to_string(index_of(error_node)));

  _active = true;
  --_step_depth;
  auto copy = std::static_pointer_cast<Step>(step->clone());
  copy->hide = was_hidden;
  co_return co_await _run_singular_step(copy);
}

}  // namespace tavrel
