#pragma once
// The interface every step is written against: the step SDK of its session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/observation.h"
#include "core/records/chat.h"
#include "core/step.h"
#include "models/range.h"
#include "models/range_in_file.h"

namespace tavrel {

class AbstractIdeProtocolServer;
class History;
class LLM;
class Models;
class TavrelConfig;

class AbstractTavrelSDK {
 public:
  virtual ~AbstractTavrelSDK() = default;

  // The session's current history, read at each access.
  virtual std::shared_ptr<History> history() const = 0;
  // An existing file or folder named by a step, as an absolute path; fails
  // with "Path {path} does not exist".
  virtual boost::asio::awaitable<std::string> _ensure_absolute_path(std::string path) = 0;
  // Runs a step as a sub-step of the running one; its observation, or null
  // for a step kind the configuration forbids.
  virtual boost::asio::awaitable<ObservationPtr> run_step(StepPtr step) = 0;
  // Runs a FileSystemEditStep for `edit`.
  virtual boost::asio::awaitable<ObservationPtr> apply_filesystem_edit(
      RecordPtr edit, std::optional<std::string> name = std::nullopt,
      std::optional<std::string> description = std::nullopt) = 0;
  virtual boost::asio::awaitable<std::string> wait_for_user_input() = 0;
  virtual boost::asio::awaitable<ObservationPtr> wait_for_user_confirmation(std::string prompt) = 0;
  // Runs a ShellCommandsStep; the output of the last command.
  virtual boost::asio::awaitable<std::string> run(std::vector<std::string> commands,
                                                  std::optional<std::string> cwd = std::nullopt,
                                                  std::optional<std::string> name = std::nullopt,
                                                  std::optional<std::string> description = std::nullopt,
                                                  bool handle_error = true) = 0;
  boost::asio::awaitable<std::string> run(std::string command, std::optional<std::string> cwd = std::nullopt,
                                          std::optional<std::string> name = std::nullopt,
                                          std::optional<std::string> description = std::nullopt,
                                          bool handle_error = true) {
    return run(std::vector<std::string>{std::move(command)}, std::move(cwd), std::move(name),
               std::move(description), handle_error);
  }
  // Has a model rewrite `range` of the file (the whole file when none).
  virtual boost::asio::awaitable<ObservationPtr> edit_file(std::string filename, std::string prompt,
                                                           std::optional<std::string> name = std::nullopt,
                                                           std::optional<std::string> description = std::nullopt,
                                                           std::optional<Range> range = std::nullopt) = 0;
  virtual boost::asio::awaitable<void> append_to_file(std::string filename, std::string content) = 0;
  virtual boost::asio::awaitable<ObservationPtr> add_file(std::string filename,
                                                          std::optional<std::string> content) = 0;
  virtual boost::asio::awaitable<ObservationPtr> delete_file(std::string filename) = 0;
  virtual boost::asio::awaitable<ObservationPtr> add_directory(std::string path) = 0;
  virtual boost::asio::awaitable<ObservationPtr> delete_directory(std::string path) = 0;
  virtual boost::asio::awaitable<std::string> get_user_secret(std::string env_var) = 0;
  virtual std::shared_ptr<TavrelConfig> config() const = 0;
  virtual void set_loading_message(const std::string& message) = 0;
  // The history's chat messages with those of the selected context items.
  virtual boost::asio::awaitable<ChatMessages> get_chat_context() = 0;

  // What the steps of this server use besides.
  virtual std::shared_ptr<AbstractIdeProtocolServer> ide() const = 0;
  virtual std::shared_ptr<Models> models() const = 0;
  // The session's context values (the autopilot's).
  virtual Context& context() = 0;
  // Starts one model with the values it asks for (key, unique id, log writer).
  virtual boost::asio::awaitable<void> start_model(std::shared_ptr<LLM> llm) = 0;
  // The session's context items matching `query` in its index, as
  // "name (description)" lines; none when the session has no index.
  virtual std::vector<std::string> search_context_index(const std::string& query, std::size_t limit) {
    (void)query;
    (void)limit;
    return {};
  }
  // Appends to the logs of the history's current node.
  virtual void write_log(const std::string& message) = 0;
  virtual std::vector<RangeInFileWithContents> get_code_context(bool only_editing = false) const = 0;
  // Pushes the full state to the panel.
  virtual boost::asio::awaitable<void> update_ui() = 0;
  virtual boost::asio::awaitable<void> clear_history() = 0;
  // Whether the history's current node was deleted (for scripts).
  virtual bool current_step_was_deleted() const = 0;
  // Whether the node of `step`, a running step, was deleted; long steps poll
  // it. Runs may interleave, so the current node can be another run's. An
  // SDK that runs one step at a time may answer for the current node.
  virtual bool step_was_deleted(const Step& step) const {
    (void)step;
    return current_step_was_deleted();
  }

  [[noreturn]] void raise_exception(std::string message, std::string title = "Error while running step:",
                                    StepPtr with_step = nullptr) {
    throw TavrelCustomException(std::move(message), std::move(title), std::move(with_step));
  }
};

}  // namespace tavrel
