#pragma once
// The step SDK of a session: the one implementation of AbstractTavrelSDK.
// Most operations resolve a path and run a core step as a sub-step, so that
// the work shows in the history.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/sdk.h"

namespace tavrel {

class Autopilot;

class TavrelSDK : public AbstractTavrelSDK, public std::enable_shared_from_this<TavrelSDK> {
 public:
  // Builds the SDK for `autopilot` and stores it there at once, then loads
  // the configuration, starts its models and sets up telemetry.
  static boost::asio::awaitable<std::shared_ptr<TavrelSDK>> create(std::shared_ptr<Autopilot> autopilot);

  std::shared_ptr<AbstractIdeProtocolServer> ide_;
  ModelsPtr models_;
  std::shared_ptr<Context> context_;
  TavrelConfigPtr config_;

  std::shared_ptr<History> history() const override;
  boost::asio::awaitable<std::string> _ensure_absolute_path(std::string path) override;
  boost::asio::awaitable<ObservationPtr> run_step(StepPtr step) override;
  boost::asio::awaitable<ObservationPtr> apply_filesystem_edit(
      RecordPtr edit, std::optional<std::string> name = std::nullopt,
      std::optional<std::string> description = std::nullopt) override;
  boost::asio::awaitable<std::string> wait_for_user_input() override;
  boost::asio::awaitable<ObservationPtr> wait_for_user_confirmation(std::string prompt) override;
  using AbstractTavrelSDK::run;
  boost::asio::awaitable<std::string> run(std::vector<std::string> commands,
                                          std::optional<std::string> cwd = std::nullopt,
                                          std::optional<std::string> name = std::nullopt,
                                          std::optional<std::string> description = std::nullopt,
                                          bool handle_error = true) override;
  boost::asio::awaitable<ObservationPtr> edit_file(std::string filename, std::string prompt,
                                                   std::optional<std::string> name = std::nullopt,
                                                   std::optional<std::string> description = std::nullopt,
                                                   std::optional<Range> range = std::nullopt) override;
  boost::asio::awaitable<void> append_to_file(std::string filename, std::string content) override;
  boost::asio::awaitable<ObservationPtr> add_file(std::string filename, std::optional<std::string> content) override;
  boost::asio::awaitable<ObservationPtr> delete_file(std::string filename) override;
  boost::asio::awaitable<ObservationPtr> add_directory(std::string path) override;
  boost::asio::awaitable<ObservationPtr> delete_directory(std::string path) override;
  boost::asio::awaitable<std::string> get_user_secret(std::string env_var) override;
  TavrelConfigPtr config() const override { return config_; }
  // Has no behaviour: fails as not implemented.
  void set_loading_message(const std::string& message) override;
  boost::asio::awaitable<ChatMessages> get_chat_context() override;

  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { return ide_; }
  ModelsPtr models() const override { return models_; }
  Context& context() override { return *context_; }
  boost::asio::awaitable<void> start_model(LLMPtr llm) override;
  void write_log(const std::string& message) override;
  // Adds a model call's tokens (and cost) to the current node's usage and
  // tells telemetry the counts.
  void record_usage(const std::string& model, const TokenUsage& usage);
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing = false) const override;
  std::vector<std::string> search_context_index(const std::string& query, std::size_t limit) override;
  boost::asio::awaitable<void> update_ui() override;
  boost::asio::awaitable<void> clear_history() override;
  bool current_step_was_deleted() const override;
  bool step_was_deleted(const Step& step) const override;

 private:
  // The SDK lives inside its autopilot; a running step holds the autopilot.
  std::shared_ptr<Autopilot> autopilot() const;
  std::string new_path(const std::string& path) const;

  std::weak_ptr<Autopilot> autopilot_;
};

// The chat messages of `history` with `context` inserted before the last two
// messages when the last is the user's or a function's, else before the last.
ChatMessages insert_context_messages(ChatMessages history, const ChatMessages& context);

}  // namespace tavrel
