/*
 * Two layers of SDK test doubles. The lower one overrides operations with a call to a shared
 * failing helper, so a test derives from it and replaces just what its step may use; an unexpected
 * call then surfaces as an exception naming the operation. The upper one replaces a handful of
 * them with immediate answers and records steps and models, so a step can run, and run further
 * steps, with no session behind it.
 */
#pragma once
// Step SDKs for tests of single steps and records. StubSdk: every operation
// fails as not provided until a test overrides it. PermissiveSdk: the few
// operations a step or a model's start needs, answered without a session.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/sdk.h"
#include "core/step.h"
#include "libs/util/text/errors.h"

namespace tavrel::testing {

class StubSdk : public AbstractTavrelSDK {
 public:
  std::shared_ptr<History> history() const override { fail("history"); }
  // No co_ keyword appears in these bodies, so they are ordinary functions: the exception leaves
  // the call itself, before there is anything to await.
  boost::asio::awaitable<std::string> _ensure_absolute_path(std::string) override { fail("_ensure_absolute_path"); }
  boost::asio::awaitable<ObservationPtr> run_step(StepPtr) override { fail("run_step"); }
  boost::asio::awaitable<ObservationPtr> apply_filesystem_edit(RecordPtr, std::optional<std::string>,
                                                               std::optional<std::string>) override {
    fail("apply_filesystem_edit");
  }
  boost::asio::awaitable<std::string> wait_for_user_input() override { fail("wait_for_user_input"); }
  boost::asio::awaitable<ObservationPtr> wait_for_user_confirmation(std::string) override {
    fail("wait_for_user_confirmation");
  }
  using AbstractTavrelSDK::run;
  // Overriding one run overload would hide the base's others; the using-declaration above keeps
  // them callable on this type.
  boost::asio::awaitable<std::string> run(std::vector<std::string>, std::optional<std::string>,
                                          std::optional<std::string>, std::optional<std::string>, bool) override {
    fail("run");
  }
  boost::asio::awaitable<ObservationPtr> edit_file(std::string, std::string, std::optional<std::string>,
                                                   std::optional<std::string>, std::optional<Range>) override {
    fail("edit_file");
  }
  boost::asio::awaitable<void> append_to_file(std::string, std::string) override { fail("append_to_file"); }
  boost::asio::awaitable<ObservationPtr> add_file(std::string, std::optional<std::string>) override {
    fail("add_file");
  }
  boost::asio::awaitable<ObservationPtr> delete_file(std::string) override { fail("delete_file"); }
  boost::asio::awaitable<ObservationPtr> add_directory(std::string) override { fail("add_directory"); }
  boost::asio::awaitable<ObservationPtr> delete_directory(std::string) override { fail("delete_directory"); }
  boost::asio::awaitable<std::string> get_user_secret(std::string) override { fail("get_user_secret"); }
  std::shared_ptr<TavrelConfig> config() const override { fail("config"); }
  void set_loading_message(const std::string&) override { fail("set_loading_message"); }
  boost::asio::awaitable<ChatMessages> get_chat_context() override { fail("get_chat_context"); }
  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { fail("ide"); }
  std::shared_ptr<Models> models() const override { fail("models"); }
  Context& context() override { fail("context"); }
  boost::asio::awaitable<void> start_model(std::shared_ptr<LLM>) override { fail("start_model"); }
  void write_log(const std::string&) override { fail("write_log"); }
  std::vector<RangeInFileWithContents> get_code_context(bool) const override { fail("get_code_context"); }
  boost::asio::awaitable<void> update_ui() override { fail("update_ui"); }
  boost::asio::awaitable<void> clear_history() override { fail("clear_history"); }
  bool current_step_was_deleted() const override { fail("current_step_was_deleted"); }

 protected:
  // [[noreturn]] lets the non-void overrides end without a return statement. Being protected, it
  // can also serve derived test SDKs.
  [[noreturn]] static void fail(const char* operation) {
    throw NotImplementedError(std::string("the test SDK does not provide ") + operation);
  }
};

// Runs the steps it is given at once (no history) and keeps what was asked of
// it: the names of the steps run and the models started, in order.
class PermissiveSdk : public StubSdk {
 public:
  std::vector<std::string> ran;
  std::vector<std::shared_ptr<LLM>> started;

  // Null, so a step that dereferences the history cannot be tested with this class as it stands.
  std::shared_ptr<History> history() const override { return nullptr; }
  // The name is added before the step runs, so a failing step is still listed and an outer step
  // precedes those it starts: if A runs B through this SDK, ran is A, B. Passing *this is what
  // routes nested steps back here. An exception from the step reaches the awaiting caller.
  boost::asio::awaitable<ObservationPtr> run_step(StepPtr step) override {
    ran.push_back(step->name);
    co_return co_await (*step)(*this);
  }
  // Answers at once with empty text instead of suspending, so a step that waits for input
  // continues immediately.
  boost::asio::awaitable<std::string> wait_for_user_input() override { co_return ""; }
  boost::asio::awaitable<ChatMessages> get_chat_context() override { co_return ChatMessages{}; }
  // Keeps the model without calling its start(), so a test can check which models were requested.
  // Like run_step, it records when awaited and not at the call.
  boost::asio::awaitable<void> start_model(std::shared_ptr<LLM> llm) override {
    started.push_back(std::move(llm));
    co_return;
  }
  void write_log(const std::string&) override {}
};

}  // namespace tavrel::testing
