#pragma once
// The agent: the default model works on a task with the workspace's tools
// (read, list, search, edit, write, run) until it answers in text, its
// budget of tool calls is spent or the user stops it. Each tool call is a
// child entry of the run; each change goes through the IDE, which shows the
// diff and asks; before each change the workspace is snapshotted, so undoing
// an entry puts back the files as they were.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/reversible_step.h"
#include "plugins/steps/agent_tools.h"

namespace tavrel {

class AgentStep : public RecordBase<AgentStep, ReversibleStep> {
 public:
  TAVREL_KIND(AgentStep)
  AgentStep() {
    name = "Agent";
    description = "";
    manage_own_chat_context = true;
  }
  std::string user_input;  // the task
  std::int64_t max_tool_calls = 25;
  // Run after the model's changes, its failures fed back, at most
  // max_test_rounds times.
  std::optional<std::string> test_command;
  std::int64_t max_test_rounds = 3;
  // "auto": OpenAI's tools, or the text protocol for models without them
  // (another kind of model, or a server that refuses "tools"); "tools" or
  // "text" to choose.
  std::string tool_protocol = "auto";

  static void declare_fields(KindBuilder<AgentStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
  boost::asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override;

  // Private: the run's shared state, and the protocol it used.
  std::shared_ptr<AgentRunState> _run;
  bool _used_text_protocol = false;
  std::int64_t _tool_calls = 0;
};

}  // namespace tavrel
