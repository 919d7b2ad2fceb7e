#pragma once
// The engine of one session: runs steps chosen by the user and the policy,
// records each as a history node, handles failures with retry, and pushes the
// full state to its subscribers after every change.
//
// Every operation runs on the event loop's thread; several may be in progress
// at once and interleave at their waiting points. An autopilot is held by a
// shared_ptr: each running operation holds it, so a session removed while a
// step runs stays alive until that step has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/engine_services.h"
#include "core/error_titles.h"
#include "core/full_state.h"
#include "core/history.h"
#include "core/ide_protocol.h"
#include "core/session_context.h"
#include "core/state_text.h"
#include "core/step.h"
#include "libs/util/async/subscription_queue.h"
#include "libs/util/async/task_group.h"
#include "libs/util/text/self_described_error.h"
#include "models/filesystem_edits.h"

namespace tavrel {

// A main input refused because the queue of waiting inputs is full.
class InputQueueFull : public std::runtime_error, public SelfDescribedError {
 public:
  explicit InputQueueFull(std::size_t limit);
  std::string description() const override { return what(); }
};

class PostHogLogger;
class TavrelSDK;

class Autopilot : public std::enable_shared_from_this<Autopilot> {
 public:
  // `full_state`: a saved state to restore (its history becomes the
  // autopilot's). The policy is the services' default policy. The
  // autopilot's background work (description updates) is a child group of
  // `tasks`; `services`, the process's, must outlive it.
  static std::shared_ptr<Autopilot> create(IdePtr ide, TaskGroup& tasks, const EngineServices& services,
                                           std::shared_ptr<FullState> full_state = nullptr);

  IdePtr ide;
  PolicyPtr policy;
  HistoryPtr history;
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::shared_ptr<FullState> full_state;
  SessionContextPtr context_manager;    // set by start()
  std::shared_ptr<TavrelSDK> tavrel_sdk;  // set by start()

  // How start() gets the session's configuration; adds a message node to the
  // history when the user's file is broken. Default: load_config.
  std::function<TavrelConfigPtr(History&)> config_loader;

  // How many main inputs may wait to run; accept_user_input refuses one more
  // with InputQueueFull.
  std::size_t max_queued_inputs = 20;
  // A peer's failure identical to the last one shown for it, and this soon
  // after that one, counts on its node rather than adding one (show_error).
  std::chrono::steady_clock::duration error_repeat_window = std::chrono::seconds(10);

  // The subscribers get the state and its JSON text.
  using UpdateCallback = std::function<boost::asio::awaitable<void>(std::shared_ptr<FullState>, StateTextPtr)>;

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<std::shared_ptr<FullState>> get_full_state();
  std::vector<SlashCommandDescription> get_available_slash_commands() const;
  void on_update(UpdateCallback callback);
  boost::asio::awaitable<void> update_subscribers();
  boost::asio::awaitable<void> clear_history();
  boost::asio::awaitable<void> accept_user_input(std::string user_input);
  void give_user_input(std::string input, std::int64_t index);
  boost::asio::awaitable<std::string> wait_for_user_input();
  boost::asio::awaitable<void> accept_refinement_input(std::string user_input, std::int64_t index);
  boost::asio::awaitable<void> reverse_to_index(std::int64_t index);
  boost::asio::awaitable<void> retry_at_index(std::int64_t index);
  boost::asio::awaitable<void> delete_at_index(std::int64_t index);
  void handle_manual_edits(std::vector<std::shared_ptr<FileEditWithFullContents>> edits);
  boost::asio::awaitable<void> handle_command_output(std::string output);
  boost::asio::awaitable<void> handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files);
  boost::asio::awaitable<void> delete_context_with_ids(std::vector<std::string> ids);
  boost::asio::awaitable<void> toggle_adding_highlighted_code();
  boost::asio::awaitable<void> set_editing_at_ids(std::vector<std::string> ids);
  boost::asio::awaitable<void> select_context_item(std::string id, std::string query);
  boost::asio::awaitable<void> run_policy();
  boost::asio::awaitable<void> run_from_observation(ObservationPtr observation);
  boost::asio::awaitable<void> run_from_step(StepPtr step);
  boost::asio::awaitable<ObservationPtr> _run_singular_step(StepPtr step, bool is_future_step = false);
  boost::asio::awaitable<void> _request_halt();

  // Shows `error` in the history as an error step. With `peer` (who sent
  // the failing message: "IDE", "panel"), a failure of the same kind and text
  // as the last one shown for that peer, within error_repeat_window of the
  // previous one and while its node still waits for a retry, adds no node:
  // the node's title counts the repeats ("... (×3)").
  boost::asio::awaitable<void> show_error(std::exception_ptr error, std::string peer = {});

  const EngineServices& services() const { return *services_; }
  PostHogLogger& telemetry() const { return services_->telemetry(); }
  TaskGroup& tasks() { return *tasks_; }

  // A panel takes patches: each push's text carries the changes from the one
  // before, from now on.
  void track_state_changes() { state_text_.track_changes(true); }

  // The history node changed outside a running step (its text is rebuilt).
  void node_changed(const HistoryNode* node) { state_text_.invalidate(node); }

  // Read-only views of the private state, for the panel and tests.
  bool active() const { return _active; }
  bool should_halt() const { return _should_halt; }
  std::int64_t step_depth() const { return _step_depth; }
  const std::vector<std::string>& main_user_input_queue() const { return _main_user_input_queue; }

 private:
  Autopilot(IdePtr ide, TaskGroup& tasks, const EngineServices& services);

  TavrelConfigPtr config() const;
  SessionContext& session_context();
  void hide_step(const HistoryNodePtr& node, bool hide);
  bool in_history(const HistoryNodePtr& node) const;
  std::int64_t index_of(const HistoryNodePtr& node) const;
  void start_description_task(StepPtr step, HistoryNodePtr node);
  // The failure path; `deleted` is set when the failed node was deleted
  // while it waited for a retry (the result is then null).
  boost::asio::awaitable<ObservationPtr> handle_step_failure(StepPtr step, HistoryNodePtr node,
                                                             std::exception_ptr error, bool& deleted);

  // The error step last shown for a peer, and how often it happened since.
  struct ErrorRepeat {
    std::string failure;  // its kind and text
    StepPtr step;
    std::string title;    // the step's error title without the count, once it failed
    std::size_t count = 1;
    std::chrono::steady_clock::time_point last;
  };
  // The node of `step` while it shows its failure (running or waiting for a
  // retry, neither hidden nor deleted); null otherwise.
  HistoryNodePtr node_showing_failure(const StepPtr& step) const;
  // `title` with the count of the repeats of `step`'s failure, if any.
  std::string counted_title(const StepPtr& step, const std::string& title);
  // Pushes the state after a repeat was counted, at most every 100 ms: a
  // burst of repeats costs a few pushes, not one each.
  boost::asio::awaitable<void> push_repeat_counts();

  // A step's wait for a signal (a retry, the user's input), registered under
  // its node for as long as it lasts: a signal reaches only a step that waits
  // for it, and what was posted for the wait and not taken goes with it.
  using Waits = std::unordered_map<const HistoryNode*, std::string>;
  class SignalWait {
   public:
    SignalWait(Waits& waits, AsyncSubscriptionQueue& queue, const HistoryNode* node, std::uint64_t serial);
    ~SignalWait();
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;
    const std::string& key() const { return key_; }

   private:
    Waits& waits_;
    AsyncSubscriptionQueue& queue_;
    const HistoryNode* node_;
    std::string key_;
    bool registered_;
  };
  // Posts to the wait of `node`; false when it waits for nothing.
  // Runs the waiting main inputs one after another until none is left.
  boost::asio::awaitable<void> work_through_queue();
  // A run is suspended (a failed step, a wait for the user): the inputs that
  // waited for it are run by another call meanwhile.
  void hand_over_queue();
  static bool signal(const Waits& waits, AsyncSubscriptionQueue& queue, const HistoryNode* node,
                     boost::json::value value);

  std::vector<UpdateCallback> _on_update_callbacks;
  bool _active = false;
  bool _should_halt = false;
  std::vector<std::string> _main_user_input_queue;
  // Calls of work_through_queue() in progress (suspended ones included).
  std::size_t queue_workers_ = 0;
  AsyncSubscriptionQueue _user_input_queue;
  AsyncSubscriptionQueue _retry_queue;
  Waits awaiting_retry_;
  Waits awaiting_input_;
  std::uint64_t wait_serial_ = 0;
  std::vector<std::shared_ptr<FileEditWithFullContents>> _manual_edits_buffer;
  std::int64_t _step_depth = 0;

  std::unordered_set<const HistoryNode*> running_nodes_;
  // How many nodes were marked running so far (the state's writer asks).
  std::uint64_t running_starts_ = 0;
  std::unordered_map<std::string, ErrorRepeat> error_repeats_;  // by peer
  bool repeat_push_running_ = false;
  bool repeat_push_wanted_ = false;
  StateTextWriter state_text_;
  const EngineServices* services_;
  std::unique_ptr<TaskGroup> tasks_;
};
using AutopilotPtr = std::shared_ptr<Autopilot>;

}  // namespace tavrel
