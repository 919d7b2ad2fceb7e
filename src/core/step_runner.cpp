// The autopilot's step runner: a step's node, its run, its failure and the
// wait for a retry, its description; and the run loop that asks the policy
// for the next step.

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/autopilot.h"
#include "core/error_titles.h"
#include "core/tavrel_sdk.h"
#include "libs/util/async/async_task.h"
#include "libs/util/logging.h"
#include "libs/util/telemetry/telemetry.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace asio = boost::asio;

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
  RunningMark(std::unordered_set<const HistoryNode*>& set, const HistoryNode* node, std::uint64_t& starts)
      : set_(set), node_(node) {
    set_.insert(node_);
    ++starts;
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

}  // namespace

asio::awaitable<void> Autopilot::show_error(std::exception_ptr error, std::string peer) {
  auto self = shared_from_this();
  // Before the session has started there is nowhere to show it.
  if (!tavrel_sdk) co_return;
  if (peer.empty()) {
    co_await tavrel_sdk->run_step(services_->display_error_step(error));
    co_return;
  }
  // A peer repeating a bad message would otherwise add a node, and push the
  // whole state, for each: the cost of the next grows with the ones before.
  const auto now = std::chrono::steady_clock::now();
  std::string failure = exception_kind(error) + ": " + exception_title(error);
  auto last = error_repeats_.find(peer);
  if (last != error_repeats_.end() && last->second.failure == failure &&
      now - last->second.last <= error_repeat_window) {
    ErrorRepeat& repeat = last->second;
    if (HistoryNodePtr node = node_showing_failure(repeat.step)) {
      ++repeat.count;
      repeat.last = now;
      // Still running, it gets its count when its failure is recorded.
      if (auto shown = std::dynamic_pointer_cast<InternalErrorObservation>(node->observation)) {
        node->observation = std::make_shared<InternalErrorObservation>(counted_title(repeat.step, repeat.title),
                                                                       shown->error);
        node_changed(node.get());
      }
      co_await push_repeat_counts();
      co_return;
    }
  }
  StepPtr step = services_->display_error_step(error);
  error_repeats_[peer] = ErrorRepeat{std::move(failure), step, {}, 1, now};
  co_await tavrel_sdk->run_step(step);
}

HistoryNodePtr Autopilot::node_showing_failure(const StepPtr& step) const {
  const auto& timeline = history->timeline;
  for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
    const HistoryNodePtr& node = *it;
    if (node->step != step) continue;
    if (node->deleted || node->step->hide) return nullptr;
    const bool shows = running_nodes_.count(node.get()) > 0 || awaiting_retry_.count(node.get()) > 0;
    return shows ? node : nullptr;
  }
  return nullptr;
}

std::string Autopilot::counted_title(const StepPtr& step, const std::string& title) {
  for (auto& [peer, repeat] : error_repeats_) {
    if (repeat.step != step) continue;
    repeat.title = title;
    if (repeat.count > 1) return title + " (\u00d7" + std::to_string(repeat.count) + ")";
  }
  return title;
}

asio::awaitable<void> Autopilot::push_repeat_counts() {
  auto self = shared_from_this();
  if (repeat_push_running_) {
    repeat_push_wanted_ = true;
    co_return;
  }
  repeat_push_running_ = true;
  struct Release {
    bool& running;
    ~Release() { running = false; }
  } release{repeat_push_running_};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  do {
    repeat_push_wanted_ = false;
    co_await update_subscribers();
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  } while (repeat_push_wanted_);
}

void Autopilot::start_description_task(StepPtr step, HistoryNodePtr node) {
  auto self = shared_from_this();
  const std::string name = "describe " + step->name;
  create_async_task(*tasks_, describe_step(self, std::move(step), std::move(node)),
                    [self](std::exception_ptr error) { return self->show_error(error); }, name);
}

asio::awaitable<ObservationPtr> Autopilot::_run_singular_step(StepPtr step, bool is_future_step) {
  auto self = shared_from_this();
  if (!step) throw std::invalid_argument("No step to run");
  if (!tavrel_sdk) throw std::logic_error("The session has not started");
  if (is_disallowed(config(), *step)) co_return nullptr;

  telemetry().capture_event("step run", {{"step_name", step->name}, {"params", step->to_json()}});

  if (!is_future_step && !_manual_edits_buffer.empty()) {
    auto edits = std::move(_manual_edits_buffer);
    _manual_edits_buffer.clear();
    co_await _run_singular_step(services_->manual_edit_step(edits));
  }

  HistoryNodePtr node = HistoryNode::make(step, _step_depth);
  history->add_node(node);
  RunningMark running(running_nodes_, node.get(), running_starts_);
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
    bool deleted = false;
    observation = co_await handle_step_failure(step, node, failure, deleted);
    if (deleted) co_return nullptr;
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
                                                                 std::exception_ptr error, bool& deleted) {
  // The user is shown the error in their words; logs and telemetry get its
  // C++ kind and trace.
  std::string text;
  std::string title;
  std::string log_text;
  std::string log_title;
  StepPtr with_step;
  try {
    std::rethrow_exception(error);
  } catch (const TavrelCustomException& e) {
    text = log_text = e.message;
    title = log_title = e.title;
    with_step = e.with_step;
  } catch (...) {
    text = user_error_text(error);
    title = get_error_title(error);
    log_text = format_exception(error);
    log_title = get_error_log_title(error);
  }
  logger().error("Error while running step: \n" + log_text + "\n" + log_title);
  telemetry().capture_event("step error", {{"error_message", log_text},
                                           {"error_title", log_title},
                                           {"step_name", step->name},
                                           {"params", step->to_json()}});
  title = counted_title(step, title);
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
  // Registered before the error shows, so that a retry sent at once is kept.
  SignalWait wait(awaiting_retry_, _retry_queue, error_node.get(), ++wait_serial_);
  co_await update_subscribers();

  if (with_step) co_await _run_singular_step(with_step);

  // Suspended until the user retries; other runs go on meanwhile.
  _active = false;
  hand_over_queue();
  co_await update_subscribers();
  co_await _retry_queue.get(wait.key());

  _active = true;
  --_step_depth;
  // Deleted while it waited (delete_at_index ends the wait): the run goes on
  // without it, as with a step that fails after its node was deleted.
  if (error_node->deleted) {
    deleted = true;
    co_return nullptr;
  }
  auto copy = std::static_pointer_cast<Step>(step->clone());
  copy->hide = was_hidden;
  co_return co_await _run_singular_step(copy);
}

}  // namespace tavrel
