/*
 * Keeps a session's history, waiting inputs and context, and pushes the state to its subscribers
 * when these change. An input enters a queue that a worker empties, one run after another; a step
 * that needs the user waits under a key of its own until signal posts the reply. _active tells
 * whether a run is working or suspended, and decides whether a new input must wait. Other calls
 * can come in at each co_await, so many steps here depend on being done before the next
 * suspension. Objects come from create, and the calls that change the context need start to have
 * built the context manager.
 */
#include "core/autopilot.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "core/config_loader.h"
#include "core/reversible_step.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/async_task.h"
#include "libs/util/diff/traceback_parsers.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace asio = boost::asio;

InputQueueFull::InputQueueFull(std::size_t limit)
    : std::runtime_error("This input was not taken: " + std::to_string(limit) +
                         " inputs are already waiting to run. Send it again once they have run, or clear the "
                         "history to drop them.") {}

// ---------------------------------------------------------------- creation and state

Autopilot::Autopilot(IdePtr i, TaskGroup& tasks, const EngineServices& services)
    : ide(std::move(i)),
      state_text_([this](const HistoryNode& node) { return running_nodes_.count(&node) > 0; },
                  [this] { return running_starts_; }),
      services_(&services),
      tasks_(std::make_unique<TaskGroup>(tasks, "autopilot")) {}

// The methods call shared_from_this, so the object has to be in a shared_ptr before any of them
// runs; start is therefore a separate call. A given state's history is carried on, otherwise an
// empty one is used.
std::shared_ptr<Autopilot> Autopilot::create(IdePtr ide, TaskGroup& tasks, const EngineServices& services,
                                             std::shared_ptr<FullState> full_state) {
  std::shared_ptr<Autopilot> autopilot(new Autopilot(std::move(ide), tasks, services));
  autopilot->full_state = full_state;
  autopilot->history = full_state && full_state->history ? full_state->history : History::from_empty();
  autopilot->policy = services.new_default_policy();
  return autopilot;
}

// Null as long as there is no SDK object, which callers take to mean that the session has not
// started.
TavrelConfigPtr Autopilot::config() const { return tavrel_sdk ? tavrel_sdk->config_ : nullptr; }

SessionContext& Autopilot::session_context() {
  if (!context_manager) throw std::logic_error("The session has not started: it has no context manager yet");
  return *context_manager;
}

asio::awaitable<void> Autopilot::start() {
  // Keeps the session alive while the coroutine is suspended, even if the caller lets go of it.
  // The other coroutines here do the same.
  auto self = shared_from_this();
  co_await TavrelSDK::create(self);
  const TavrelConfigPtr cfg = config();
  // Replaces the default policy that create has set, before the configuration is used for anything
  // else.
  if (cfg->policy_override) policy = cfg->policy_override;
  context_manager = co_await services_->create_session_context(*cfg, ide);
  std::vector<ProviderFailure> failures = co_await context_manager->load_index(ide->workspace_directory, &tasks());
  // A provider's failure does not stop the start: each one is logged and becomes an entry in the
  // history, where the user can read it.
  for (const ProviderFailure& failure : failures) {
    const std::string trace = format_exception(failure.error);
    logger().warning("Context provider " + failure.provider + " failed: " + exception_title(failure.error));
    history->add_node(HistoryNode::make(
        services_->message_step("Context provider \"" + failure.title + "\" failed", trace,
                                "The context provider " + failure.provider +
                                    " failed while the workspace was indexed, so its items are not offered in this "
                                    "session; the other providers' are.\n```\n" +
                                    trace + "\n```"),
        0, nullptr, false));
  }
}

std::vector<SlashCommandDescription> Autopilot::get_available_slash_commands() const {
  std::vector<SlashCommandDescription> out;
  const TavrelConfigPtr cfg = config();
  if (!cfg) return out;
  // Custom commands come first. A name found in both lists is given twice.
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
  // The only suspension in this method, so the active flag and the queue above belong to the same
  // moment, while the selected items may be slightly newer.
  if (context_manager) state->selected_context_items = co_await context_manager->get_selected_items();
  full_state = state;
  co_return state;
}

void Autopilot::on_update(UpdateCallback callback) { _on_update_callbacks.push_back(std::move(callback)); }

asio::awaitable<void> Autopilot::update_subscribers() {
  auto self = shared_from_this();
  auto state = co_await get_full_state();
  // Checked after the state is built, so full_state is renewed even when nobody is subscribed.
  if (_on_update_callbacks.empty()) co_return;
  StateTextPtr text = state_text_.write(*state);
  // A subscriber may subscribe another one while it is being told.
  const auto callbacks = _on_update_callbacks;
  // One after another, so the caller goes on only when the last has been told. A subscriber added
  // meanwhile gets the next update.
  for (const auto& callback : callbacks) co_await callback(state, text);
}

// ---------------------------------------------------------------- history nodes

bool Autopilot::in_history(const HistoryNodePtr& node) const { return index_of(node) >= 0; }

// Compares pointers and not contents, so a node of a history that was since cleared gives -1.
std::int64_t Autopilot::index_of(const HistoryNodePtr& node) const {
  const auto& timeline = history->timeline;
  auto it = std::find(timeline.begin(), timeline.end(), node);
  return it == timeline.end() ? -1 : static_cast<std::int64_t>(it - timeline.begin());
}

// Sends no update itself; the subscribers see the change with the next push.
void Autopilot::hide_step(const HistoryNodePtr& node, bool hide) {
  node->step->hide = hide;
  node_changed(node.get());
}

namespace {

// Throws on a negative index or one past the end. The returned pointer keeps the node alive if the
// history is replaced while the caller is suspended.
HistoryNodePtr node_at(const History& history, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(history.timeline.size()))
    throw std::out_of_range("There is no history entry at index " + std::to_string(index));
  return history.timeline[static_cast<std::size_t>(index)];
}

}  // namespace

// Makes a node's wait known for as long as this object lives. The key comes from a new serial
// number, so a late reply to an earlier wait cannot be taken for this one's.
Autopilot::SignalWait::SignalWait(Waits& waits, AsyncSubscriptionQueue& queue, const HistoryNode* node,
                                  std::uint64_t serial)
    : waits_(waits), queue_(queue), node_(node), key_(std::to_string(serial)) {
  // False when the node already has a wait; the destructor must then leave that other wait's entry
  // alone.
  registered_ = waits_.emplace(node_, key_).second;
}

// Runs as well when the wait ends in an exception, so signal finds no entry for a wait that is
// gone.
Autopilot::SignalWait::~SignalWait() {
  if (registered_) waits_.erase(node_);
  queue_.discard(key_);
}

// Posts only where a wait is registered and returns whether it did, so that callers can drop what
// nobody is waiting for.
bool Autopilot::signal(const Waits& waits, AsyncSubscriptionQueue& queue, const HistoryNode* node,
                       boost::json::value value) {
  auto wait = waits.find(node);
  if (wait == waits.end()) return false;
  queue.post(wait->second, std::move(value));
  return true;
}

asio::awaitable<void> Autopilot::clear_history() {
  auto self = shared_from_this();
  // The history, the queue and the flag change before the first suspension, so no other call sees
  // the new history with the old inputs.
  history = History::from_empty();
  _main_user_input_queue.clear();
  _active = false;
  if (context_manager) co_await context_manager->clear_context();
  co_await update_subscribers();
}

asio::awaitable<void> Autopilot::retry_at_index(std::int64_t index) {
  auto self = shared_from_this();
  HistoryNodePtr node = node_at(*history, index);
  // Dropped when no failed step waits here: kept, it would retry at once a
  // step failing at this index later (after a clear or a rewind).
  if (!signal(awaiting_retry_, _retry_queue, node.get(), "retry")) co_return;
  // Only a retry that was taken hides the step; for an entry without a wait nothing changes.
  hide_step(node, true);
  co_return;
}

asio::awaitable<void> Autopilot::delete_at_index(std::int64_t index) {
  auto self = shared_from_this();
  HistoryNodePtr node = node_at(*history, index);
  node->step->hide = true;
  // The entry is marked and stays in the timeline, so the indexes of later entries still hold.
  node->deleted = true;
  node->active = false;
  node_changed(node.get());
  // A failed step waiting for a retry waits no more: its run goes on.
  signal(awaiting_retry_, _retry_queue, node.get(), "deleted");
  co_await update_subscribers();
}

void Autopilot::handle_manual_edits(std::vector<std::shared_ptr<FileEditWithFullContents>> edits) {
  // Only collected here: no step runs and no update goes out.
  for (auto& edit : edits) _manual_edits_buffer.push_back(std::move(edit));
}

// ---------------------------------------------------------------- user input

asio::awaitable<void> Autopilot::accept_user_input(std::string user_input) {
  auto self = shared_from_this();
  // Every push carries the whole queue, and each waiting input a run: a
  // flood of inputs would hold the session for good.
  if (_main_user_input_queue.size() >= max_queued_inputs) throw InputQueueFull(max_queued_inputs);
  // Nothing suspends between the size check and this push, so inputs arriving together cannot pass
  // the limit.
  _main_user_input_queue.push_back(std::move(user_input));
  // Decided before the push, which may let other inputs in. While a run that
  // works through the queue is going on, the input waits for it: runs side by
  // side would share the history's depth and nest inside one another, and a
  // flood of inputs would start a model request each. When that run is
  // suspended instead (a failed step, a wait for the user), the input runs at
  // once.
  const bool works_the_queue = _main_user_input_queue.size() == 1 && !(queue_workers_ > 0 && _active);
  co_await update_subscribers();
  // The first input of an idle session finds itself alone in the queue and works through it; a
  // second one arriving during the push finds two and leaves itself to the first. The queue is
  // checked again because a clear or another worker may have emptied it meanwhile.
  if (!works_the_queue || _main_user_input_queue.empty()) co_return;
  co_await work_through_queue();
}

asio::awaitable<void> Autopilot::work_through_queue() {
  auto self = shared_from_this();
  // The destructor lowers the count even when a run throws. It is a count and not a flag, since a
  // second worker can start while the first is held up in a suspended run.
  struct Working {
    std::size_t& workers;
    explicit Working(std::size_t& w) : workers(++w) {}
    ~Working() { --workers; }
  } working(queue_workers_);
  // Looked at anew after each run, so inputs added in the meantime are run by this loop too.
  while (!_main_user_input_queue.empty()) {
    // Taken out before anything suspends, so that no other worker can run the same input and the
    // push shows the queue without it.
    std::string next = std::move(_main_user_input_queue.front());
    _main_user_input_queue.erase(_main_user_input_queue.begin());
    co_await update_subscribers();
    co_await run_from_step(services_->user_input_step(next));
  }
}

// For a run about to wait for the user: its worker is stuck inside that run, so the inputs behind
// it need another one.
void Autopilot::hand_over_queue() {
  if (_main_user_input_queue.empty()) return;
  auto self = shared_from_this();
  // A task of its own, because the caller must go on to its wait. Nobody awaits the result, so
  // errors are passed to show_error.
  create_async_task(*tasks_, work_through_queue(), [self](std::exception_ptr error) { return self->show_error(error); },
                    "main inputs");
}

void Autopilot::give_user_input(std::string input, std::int64_t index) {
  const auto& timeline = history->timeline;
  // A bad index is ignored here, where retry_at_index and delete_at_index throw.
  if (index < 0 || index >= static_cast<std::int64_t>(timeline.size())) return;
  // An answer for no waiting step is dropped: kept, it would reach a later wait.
  const HistoryNode* node = timeline[static_cast<std::size_t>(index)].get();
  signal(awaiting_input_, _user_input_queue, node, boost::json::value(input));
}

asio::awaitable<std::string> Autopilot::wait_for_user_input() {
  auto self = shared_from_this();
  // Registered before the panel is told, so that an answer sent at once is kept.
  HistoryNodePtr waiting = history->get_current();
  SignalWait wait(awaiting_input_, _user_input_queue, waiting.get(), ++wait_serial_);
  // Cleared before the queue is handed over: while this run waits it counts as suspended, so new
  // inputs run at once and _request_halt does not wait for it.
  _active = false;
  hand_over_queue();
  co_await update_subscribers();
  const boost::json::value reply = co_await _user_input_queue.get(wait.key());
  _active = true;
  co_await update_subscribers();
  // give_user_input posts a JSON string, which is returned as it is; any other value is returned
  // as its JSON text.
  co_return reply.is_string() ? std::string(reply.as_string()) : boost::json::serialize(reply);
}

asio::awaitable<void> Autopilot::accept_refinement_input(std::string user_input, std::int64_t index) {
  auto self = shared_from_this();
  // The order matters: the run has to stop before its steps are undone, or it would go on adding
  // to the history being rewound. The new input then starts directly, without passing through the
  // queue.
  co_await _request_halt();
  co_await reverse_to_index(index);
  co_await run_from_step(services_->user_input_step(user_input));
}

asio::awaitable<void> Autopilot::reverse_to_index(std::int64_t index) {
  auto self = shared_from_this();
  // A negative index counts as 0. With -3 the loop's condition would still hold at a current_index
  // of -1, where no entry is left.
  const std::int64_t stop = std::max<std::int64_t>(index, 0);
  // An index past the end (a session file's) would step back through nothing.
  const auto last = static_cast<std::int64_t>(history->timeline.size()) - 1;
  if (history->current_index > last) history->current_index = last;
  try {
    while (history->current_index >= stop) {
      // Read before step_back, which moves the current position off this node. Entries are undone
      // from the newest down, the one at the given index included.
      HistoryNodePtr node = history->get_current();
      history->step_back();
      // A step that cannot be reversed is only stepped over.
      if (auto step = node ? std::dynamic_pointer_cast<ReversibleStep>(node->step) : nullptr) {
        if (!tavrel_sdk) throw std::logic_error("The session has not started");
        co_await step->reverse(*tavrel_sdk);
        // A step may say in its text what undoing it did.
        node_changed(node.get());
      }
      co_await update_subscribers();
    }
  } catch (const std::exception& e) {
    // An error ends the rewind where it stands and is not passed on, so accept_refinement_input
    // still runs its new input.
    logger().debug(e.what());
  }
}

asio::awaitable<void> Autopilot::_request_halt() {
  auto self = shared_from_this();
  if (_active) {
    _should_halt = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Looks every 100 ms whether the run has stopped or been suspended, as either clears _active.
    while (_active) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Reset only now, when the run is no longer active, so that the next run does not stop at once.
  _should_halt = false;
}

// ---------------------------------------------------------------- IDE and panel events

asio::awaitable<void> Autopilot::handle_command_output(std::string output) {
  auto self = shared_from_this();
  const TavrelConfigPtr cfg = config();
  if (!cfg) throw std::logic_error("The session has not started");
  using Reader = std::optional<std::string> (*)(std::string_view);
  // Both readers are tried, so an output that each of them recognises runs the configured steps
  // twice.
  for (Reader reader : {static_cast<Reader>(get_python_traceback), static_cast<Reader>(get_javascript_traceback)}) {
    if (!reader(output)) continue;
    for (const auto& entry : or_empty(cfg->on_traceback)) {
      if (!entry || !entry->step) continue;
      Value::Object values;
      // Goes in first, so that values.front() below is this entry. A parameter named "output"
      // replaces it and does not add a second one: {"output": "x", "n": 1} gives "x" and 1.
      values.emplace_back("output", output);
      if (entry->params) {
        for (const auto& [key, value] : *entry->params) {
          Value v = Value::from_json(value);
          if (key == "output") values.front().second = std::move(v);
          else values.emplace_back(std::string(key), std::move(v));
        }
      }
      auto step = std::static_pointer_cast<Step>(entry->step.kind->build(values));
      // Awaited before the next entry is looked at, so the steps run in the order of the
      // configuration.
      co_await _run_singular_step(step);
    }
  }
}

asio::awaitable<void> Autopilot::handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files) {
  auto self = shared_from_this();
  // Throws before the session has started, so no update goes out then. The context calls below
  // work alike: the change is finished first and then pushed.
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
  // Read and set without a suspension between them, so two quick toggles bring back the first
  // setting.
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

}  // namespace tavrel
