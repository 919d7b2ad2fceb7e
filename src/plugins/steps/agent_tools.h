#pragma once
// The tools the agent offers its model: their parameters as records (so the
// JSON Schema the model sees is generated from the same declaration that
// checks its arguments), and the child entry each call becomes in the
// history. A tool's failure is its result: the model reads the message and
// may try again; only a stop of the user ends a call early.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "core/records/chat.h"
#include "core/reversible_step.h"
#include "libs/util/checkpoints/checkpoint_store.h"
#include "libs/util/workspace/workspace_path.h"
#include "models/filesystem_edits.h"

namespace tavrel {

class ReadFileTool : public RecordBase<ReadFileTool, PlainRecord> {
 public:
  TAVREL_KIND(ReadFileTool)
  std::string path;
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> end_line;
  static void declare_fields(KindBuilder<ReadFileTool>& k);
};

class ListFilesTool : public RecordBase<ListFilesTool, PlainRecord> {
 public:
  TAVREL_KIND(ListFilesTool)
  std::optional<std::string> path;
  std::optional<std::string> pattern;
  static void declare_fields(KindBuilder<ListFilesTool>& k);
};

class SearchTool : public RecordBase<SearchTool, PlainRecord> {
 public:
  TAVREL_KIND(SearchTool)
  std::string query;
  std::optional<std::int64_t> limit;
  static void declare_fields(KindBuilder<SearchTool>& k);
};

class EditFileTool : public RecordBase<EditFileTool, PlainRecord> {
 public:
  TAVREL_KIND(EditFileTool)
  std::string path;
  std::string old_text;
  std::string new_text;
  static void declare_fields(KindBuilder<EditFileTool>& k);
};

class WriteFileTool : public RecordBase<WriteFileTool, PlainRecord> {
 public:
  TAVREL_KIND(WriteFileTool)
  std::string path;
  std::string content;
  static void declare_fields(KindBuilder<WriteFileTool>& k);
};

class RunCommandTool : public RecordBase<RunCommandTool, PlainRecord> {
 public:
  TAVREL_KIND(RunCommandTool)
  std::string command;
  static void declare_fields(KindBuilder<RunCommandTool>& k);
};

// The tools in the order offered, as OpenAI's "tools" list:
// [{"type": "function", "function": {"name", "description", "parameters"}}].
const boost::json::array& agent_tool_schemas();
std::vector<std::string> agent_tool_names();

// What one run of the agent shares with its tool calls: the workspace as the
// tools see it and the store of its checkpoints (null when none can be kept,
// `checkpoint_problem` then says why).
struct AgentRunState {
  explicit AgentRunState(workspace::Workspace w) : workspace(std::move(w)) {}
  workspace::Workspace workspace;
  std::shared_ptr<checkpoints::CheckpointStore> store;
  std::string checkpoint_problem;
  std::optional<std::string> first_checkpoint;
  bool edited = false;  // a change went through since the tests last ran
};

// One tool call of the agent, as a child entry of its run: the tool's name
// as the title, the short arguments and the result as the description.
// Undoing it puts back the files of the checkpoint taken before its change.
class AgentToolStep : public RecordBase<AgentToolStep, ReversibleStep> {
 public:
  TAVREL_KIND(AgentToolStep)
  AgentToolStep() { description = ""; }
  std::string tool;
  std::string arguments;  // JSON text as the model wrote it

  static void declare_fields(KindBuilder<AgentToolStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
  boost::asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override;

  // Set before the run, read after it.
  std::shared_ptr<AgentRunState> _run;
  const Step* _agent = nullptr;  // the run's own entry: deleting it stops the call too
  std::string _result;           // what the model is told
  bool _stopped = false;         // the user stopped the call
  bool _failed = false;          // a command that ran and failed (exit status, else an error in its output)
  std::optional<std::string> _checkpoint;
  std::vector<EditDiffPtr> _diffs;  // the edits carried out, for an undo without checkpoint

 private:
  boost::asio::awaitable<std::string> execute(AbstractTavrelSDK& sdk);
  boost::asio::awaitable<std::string> edit(AbstractTavrelSDK& sdk, const std::string& path, bool create,
                                           std::string before, std::string after);
  void take_checkpoint();
};

// The arguments shown in an entry's title line: the path or command, cut
// to a line of at most 80 characters.
std::string short_tool_arguments(const std::string& tool, const std::string& arguments);

}  // namespace tavrel
