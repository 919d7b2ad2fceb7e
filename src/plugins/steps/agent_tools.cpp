/*
 * Turns a tool's name and JSON arguments into work on the workspace and a text result for the
 * model. One table pairs the tool names with argument kinds, and the schemas, the name list and
 * the parsing of arguments all come from it. A tool step races its work against a watch for the
 * user's stop. Commands and file changes take a checkpoint first and go through the IDE; undoing
 * restores that checkpoint or, without one, applies the reverses of the edits. Faulty calls, such
 * as an unknown tool or a path that cannot be resolved, are answered with text that the model can
 * act on.
 */
#include "plugins/steps/agent_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/function_schema.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/util/diff/edit_matcher.h"
#include "libs/util/text/error_format.h"
#include "libs/util/workspace/output_cap.h"
#include "libs/util/workspace/read_tools.h"
#include "models/range.h"
#include "plugins/steps/core_steps.h"

namespace tavrel {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// An argument kind serves twice: parameters_of derives the schema sent to the model from it, and
// execute builds the call's record through it. A field changed here changes both.
void ReadFileTool::declare_fields(KindBuilder<ReadFileTool>& k) {
  k.field(&ReadFileTool::path, "path").required().description("The file's path, relative to the workspace.");
  k.field(&ReadFileTool::start_line, "start_line").description("The first line to read, from 1.");
  k.field(&ReadFileTool::end_line, "end_line").description("The last line to read (inclusive).");
}
TAVREL_DEFINE_KIND(ReadFileTool, "plugins.steps")

void ListFilesTool::declare_fields(KindBuilder<ListFilesTool>& k) {
  k.field(&ListFilesTool::path, "path").description("A folder of the workspace; all of it when left out.");
  k.field(&ListFilesTool::pattern, "pattern")
      .description("Shell wildcards: without '/' they match file names, with one relative paths.");
}
TAVREL_DEFINE_KIND(ListFilesTool, "plugins.steps")

void SearchTool::declare_fields(KindBuilder<SearchTool>& k) {
  k.field(&SearchTool::query, "query").required().description("The text to look for in the workspace's files.");
  // The default named in this text is applied in execute, so the two have to change together.
  k.field(&SearchTool::limit, "limit").description("At most this many hits (default 50).");
}
TAVREL_DEFINE_KIND(SearchTool, "plugins.steps")

void EditFileTool::declare_fields(KindBuilder<EditFileTool>& k) {
  k.field(&EditFileTool::path, "path").required().description("The file's path, relative to the workspace.");
  k.field(&EditFileTool::old_text, "old_text")
      .required()
      .description("The lines to replace, copied from the file; they must occur once.");
  k.field(&EditFileTool::new_text, "new_text").required().description("The lines to put in their place.");
}
TAVREL_DEFINE_KIND(EditFileTool, "plugins.steps")

void WriteFileTool::declare_fields(KindBuilder<WriteFileTool>& k) {
  k.field(&WriteFileTool::path, "path").required().description("The file's path, relative to the workspace.");
  k.field(&WriteFileTool::content, "content").required().description("The whole text of the file.");
}
TAVREL_DEFINE_KIND(WriteFileTool, "plugins.steps")

void RunCommandTool::declare_fields(KindBuilder<RunCommandTool>& k) {
  k.field(&RunCommandTool::command, "command").required().description("A shell command, run in the workspace.");
}
TAVREL_DEFINE_KIND(RunCommandTool, "plugins.steps")

namespace {

struct ToolSpec {
  const char* name;
  const KindInfo& (*kind)();
  const char* description;
};

// A new row needs a branch in execute as well: its last part takes any record it has not
// recognised before to be an EditFileTool or a WriteFileTool.
const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = {
      {"read_file", &ReadFileTool::kind_info,
       "Read a file of the workspace; each line comes with its number. Long files are cut: ask for lines."},
      {"list_files", &ListFilesTool::kind_info, "List the workspace's files (those .gitignore ignores left out)."},
      {"search", &SearchTool::kind_info, "Search the contents of the workspace's files; hits as path:line: text."},
      {"edit_file", &EditFileTool::kind_info,
       "Replace one occurrence of old_text in a file by new_text. Copy old_text from the file, with a few lines "
       "of context so that it is unique."},
      {"write_file", &WriteFileTool::kind_info, "Create a file, or replace the whole text of one."},
      {"run_command", &RunCommandTool::kind_info,
       "Run a shell command in the workspace (the user is asked first); gives its output and exit status."},
  };
  return specs;
}

const ToolSpec* spec_of(const std::string& name) {
  for (const ToolSpec& spec : tool_specs())
    if (name == spec.name) return &spec;
  return nullptr;
}

json::object parameters_of(const KindInfo& kind) {
  json::value schema = kind_json_schema_definitions(kind);
  // References are resolved while the definitions are still at hand; the object taken out below is
  // sent without them.
  resolve_refs(schema);
  json::object parameters = schema.at("definitions").at(kind.name).as_object();
  parameters.erase("title");
  return parameters;
}

std::string read_whole(const fs::path& path) {
  // Binary mode keeps line endings as they are on disk, since this text is matched against
  // old_text and measured for the range to replace.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot be read");
  std::ostringstream text;
  // For an empty file this inserts nothing and sets the stream's fail bit, but str() still gives
  // the empty string.
  text << in.rdbuf();
  return text.str();
}

std::string one_line(std::string text, std::size_t max_bytes) {
  // The cast matters where char is signed: bytes of UTF-8 characters would be negative there and
  // be blanked like control characters.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis comes on top of max_bytes, so the result can be slightly longer than the limit.
  return text.substr(0, cut) + "…";
}

// What the entry shows of a result: the panel gets a bounded text.
std::string shown_result(const std::string& result) {
  constexpr std::size_t kShown = 4000;
  if (result.size() <= kShown) return result;
  // Steps back to the start of a UTF-8 character. A result of 10000 bytes cut at 4000 reports 6000
  // more; only the entry is shortened, while _result keeps the whole.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
  return result.substr(0, cut) + "\n[... " + std::to_string(result.size() - cut) + " more bytes ...]";
}

// Compared with the IDE's output character for character, so it has to match the wording used
// there; otherwise a refusal would pass as a command's output.
constexpr std::string_view kRefusedCommandReply = "The user did not allow this command to run.";

}  // namespace

const json::array& agent_tool_schemas() {
  // Built at the first call and kept, so the reference returned stays valid.
  static const json::array schemas = [] {
    json::array out;
    for (const ToolSpec& spec : tool_specs())
      out.push_back(json::object{{"type", "function"},
                                 {"function", {{"name", spec.name},
                                               {"description", spec.description},
                                               {"parameters", parameters_of(spec.kind())}}}});
    return out;
  }();
  return schemas;
}

std::vector<std::string> agent_tool_names() {
  std::vector<std::string> names;
  for (const ToolSpec& spec : tool_specs()) names.emplace_back(spec.name);
  return names;
}

// Gives the short form used in the entry and in the checkpoint's label. It has to cope with
// whatever the model wrote: text that is not JSON is shown as it is, and JSON that is not an
// object gives an empty string.
std::string short_tool_arguments(const std::string& tool, const std::string& arguments) {
  json::object args;
  try {
    json::value v = json::parse(arguments.empty() ? std::string("{}") : arguments);
    if (v.is_object()) args = std::move(v.as_object());
  } catch (const std::exception&) {
    return one_line(arguments, 80);
  }
  // A missing key and a value that is not a string both give the empty string.
  auto text = [&](const char* key) -> std::string {
    const json::value* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string shown;
  if (tool == "run_command") shown = text("command");
  else if (tool == "search") shown = text("query");
  else shown = text("path");
  if (tool == "read_file") {
    const json::value* s = args.if_contains("start_line");
    const json::value* e = args.if_contains("end_line");
    if ((s && s->is_int64()) || (e && e->is_int64()))
      shown += ":" + (s && s->is_int64() ? std::to_string(s->get_int64()) : std::string("1")) + "-" +
               (e && e->is_int64() ? std::to_string(e->get_int64()) : std::string());
  }
  if (tool == "list_files" && shown.empty()) shown = text("pattern");
  return one_line(shown, 80);
}

void AgentToolStep::declare_fields(KindBuilder<AgentToolStep>& k) {
  k.field(&AgentToolStep::tool, "tool").required();
  k.field(&AgentToolStep::arguments, "arguments");
}
TAVREL_DEFINE_KIND(AgentToolStep, "plugins.steps")

asio::awaitable<std::string> AgentToolStep::describe(std::shared_ptr<Models>) { co_return description.value_or(""); }

void AgentToolStep::take_checkpoint() {
  // At most one snapshot for each step, taken before its first change; a second one would already
  // contain that change.
  if (_checkpoint || !_run || !_run->store) return;
  try {
    _checkpoint = _run->store->snapshot("before " + tool + " " + short_tool_arguments(tool, arguments)).id;
    // The first snapshot of the whole run is noted as well, for the agent's own undo.
    if (!_run->first_checkpoint) _run->first_checkpoint = _checkpoint;
  } catch (const std::exception& e) {
    // A failed snapshot does not stop the tool; run adds this text to the entry.
    _run->checkpoint_problem = e.what();
  }
}

asio::awaitable<ObservationPtr> AgentToolStep::run(AbstractTavrelSDK& sdk) {
  using namespace asio::experimental::awaitable_operators;
  name = tool;
  const std::string shown_arguments = short_tool_arguments(tool, arguments);
  description = shown_arguments.empty() ? std::string() : "`" + shown_arguments + "`";
  co_await sdk.update_ui();
  // Removing either this entry or the agent's entry counts as a stop. _agent may be null, and then
  // only this entry is looked at.
  auto stopped = [this, &sdk] { return sdk.step_was_deleted(*this) || (_agent && sdk.step_was_deleted(*_agent)); };
  // The user's stop ends the call at once: the tool is cancelled where it
  // waits (a command, an edit waiting for the user's answer).
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Looks every 20 milliseconds and returns only once the user has stopped the call, so its
    // finishing first means a stop.
    while (!stopped()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  // The first side to succeed cancels the other. Index 0 holds the text from execute, index 1
  // means the watch ended.
  auto outcome = co_await (execute(sdk) || watch());
  if (outcome.index() == 1) {
    // AgentStep reads this flag after the step and ends its run.
    _stopped = true;
    _result = "The user stopped this tool call.";
  } else {
    _result = std::get<0>(std::move(outcome));
  }
  *description += (description->empty() ? "" : "\n\n") + std::string("```\n") + shown_result(_result) + "\n```";
  // Limited to the tools that call take_checkpoint, since the reading tools have nothing to undo.
  if (_run && !_checkpoint && !_run->checkpoint_problem.empty() && (tool == "edit_file" || tool == "write_file" ||
                                                                   tool == "run_command"))
    *description += "\n\nNo checkpoint was taken before this call: " + _run->checkpoint_problem;
  co_await sdk.update_ui();
  co_return std::make_shared<TextObservation>(_result);
}

asio::awaitable<std::string> AgentToolStep::execute(AbstractTavrelSDK& sdk) {
  const ToolSpec* spec = spec_of(tool);
  if (!spec) {
    std::string names;
    // The valid names are listed so that the model can correct itself in its next turn.
    for (const std::string& n : agent_tool_names()) names += (names.empty() ? "" : ", ") + n;
    co_return "Error: there is no tool named \"" + tool + "\". The tools are: " + names + ".";
  }
  RecordPtr args;
  try {
    // Empty arguments are read as an empty object, so a tool without required fields can be called
    // with none.
    args = spec->kind().build_from_json(json::parse(arguments.empty() ? std::string("{}") : arguments));
  } catch (const std::exception& e) {
    co_return "Error: the arguments of " + tool + " cannot be used: " + std::string(e.what());
  }
  // _run must be set before the step runs; AgentStep does so for each step it makes.
  const workspace::Workspace& ws = _run->workspace;
  if (auto a = std::dynamic_pointer_cast<ReadFileTool>(args)) {
    auto r = workspace::read_file(ws, {a->path, a->start_line, a->end_line});
    co_return r.is_error ? "Error: " + r.text : r.text;
  }
  if (auto a = std::dynamic_pointer_cast<ListFilesTool>(args)) {
    auto r = workspace::list_files(ws, {a->path.value_or(""), a->pattern.value_or("")});
    co_return r.is_error ? "Error: " + r.text : r.text;
  }
  if (auto a = std::dynamic_pointer_cast<SearchTool>(args)) {
    workspace::SearchLimits limits;
    // No limit gives 50, 0 gives 1 and 1000 gives 200. The clamp comes before the cast, so a
    // negative number cannot turn into a huge unsigned one.
    limits.max_results = static_cast<std::size_t>(std::clamp<std::int64_t>(a->limit.value_or(50), 1, 200));
    auto r = workspace::search_files(ws, {a->query, false, false, ""}, limits);
    if (r.is_error) co_return "Error: " + r.text;
    // The session's index knows items by name and description too (a file
    // whose name matches though no line does).
    std::string indexed;
    for (const std::string& hit : sdk.search_context_index(a->query, std::min<std::size_t>(limits.max_results, 20)))
      indexed += hit + "\n";
    if (indexed.empty()) co_return r.text;
    co_return "Context items matching \"" + a->query + "\":\n" + indexed + "\nLines matching it:\n" + r.text;
  }
  if (auto a = std::dynamic_pointer_cast<RunCommandTool>(args)) {
    // A command can change files without passing through edit, so the snapshot has to come before
    // it starts.
    take_checkpoint();
    const auto ran = co_await sdk.ide()->runCommandWithStatus(a->command);
    if (ran.output == kRefusedCommandReply && !ran.exit_status) {
      _failed = true;
      co_return "The user refused to run this command; it did not run.";
    }
    // The exit status decides when there is one; otherwise the output is searched for signs of an
    // error. This uses the full output, before it is capped.
    _failed = ran.exit_status ? *ran.exit_status != 0 : output_contains_error(ran.output);
    std::string result = workspace::cap_output(ran.output);
    if (ran.exit_status) result += (result.empty() || result.ends_with('\n') ? "" : "\n") +
                                   std::string("Exit status: ") + std::to_string(*ran.exit_status);
    co_return result;
  }
  // The two tools that write a file.
  std::string path_text = std::dynamic_pointer_cast<EditFileTool>(args)
                              ? std::dynamic_pointer_cast<EditFileTool>(args)->path
                              : std::dynamic_pointer_cast<WriteFileTool>(args)->path;
  fs::path path;
  try {
    // Resolving throws for a path it does not accept, and the model gets the reason as text. From
    // here on the file is reached through the resolved path.
    path = workspace::resolve_in_workspace(workspace::resolve_workspace(ws), path_text);
  } catch (const std::exception& e) {
    co_return "Error: " + std::string(e.what());
  }
  std::error_code ec;
  const bool exists = fs::is_regular_file(path, ec);
  // Something that exists but is not a regular file, such as a folder, is refused. When nothing
  // exists, `exists` stays false, which only write_file accepts.
  if (!exists && fs::exists(path, ec)) co_return "Error: " + path_text + " is not a file.";
  std::string before;
  if (exists) {
    try {
      before = read_whole(path);
    } catch (const std::exception& e) {
      co_return "Error: " + path_text + " " + e.what() + ".";
    }
  }
  if (auto a = std::dynamic_pointer_cast<EditFileTool>(args)) {
    if (!exists) co_return "Error: " + path_text + " does not exist; write_file creates a file.";
    TextEditOutcome matched = apply_text_edit(before, a->old_text, a->new_text);
    if (!matched.applied) co_return "Error: the edit was not made. " + matched.error;
    // Tells the model that its old_text was not exact, so that it can check the lines that were
    // replaced.
    std::string note;
    if (matched.level != EditMatchLevel::Exact)
      note = matched.level == EditMatchLevel::Whitespace ? " (old_text matched with its indentation ignored)"
                                                          : " (old_text matched approximately)";
    // Only the new text is moved out of `matched`; its line numbers are still read below.
    std::string done = co_await edit(sdk, path.string(), false, std::move(before), std::move(matched.text));
    if (!done.empty()) co_return done;
    co_return "Edited " + path_text + ", lines " + std::to_string(matched.first_line) + "-" +
        std::to_string(matched.last_line) + note + ".";
  }
  auto a = std::dynamic_pointer_cast<WriteFileTool>(args);
  std::string done = co_await edit(sdk, path.string(), !exists, std::move(before), a->content);
  if (!done.empty()) co_return done;
  co_return (exists ? "Replaced the text of " : "Created ") + path_text + ".";
}

// The change goes through the IDE as the engine's other edits do, so the
// clients show the diff and ask. Gives "" when written, else what to tell.
asio::awaitable<std::string> AgentToolStep::edit(AbstractTavrelSDK& sdk, const std::string& path, bool create,
                                                 std::string before, std::string after) {
  // Returns before the checkpoint and the IDE, so an edit without effect asks the user nothing.
  // Creating is exempt, because a new empty file is a change although both texts are empty.
  if (!create && before == after) co_return "The edit changes nothing; " + path + " is as it was.";
  take_checkpoint();
  auto ide = sdk.ide();
  std::string failure;
  bool created = false;
  try {
    if (create) {
      fs::create_directories(fs::path(path).parent_path());
      // An empty file first, so that the text itself is shown and asked for.
      _diffs.push_back(co_await ide->applyFileSystemEdit(std::make_shared<AddFile>(path, std::string())));
      created = true;
      if (after.empty()) co_return std::string();
    }
    // The change replaces the whole file, so its range is measured on the old text; for a file
    // just created that text is empty.
    auto change = std::make_shared<FileEdit>(path, Range::from_entire_file(before), after);
    _diffs.push_back(co_await ide->applyFileSystemEdit(change));
    // Tells AgentStep that the tests are due before it accepts an answer.
    _run->edited = true;
    co_return std::string();
  } catch (const std::exception& e) {
    // Cancellation has to travel on and not become a result, because it means that the watch in
    // run has ended the call.
    if (is_cancellation(std::current_exception())) throw;
    // co_await is not allowed inside a catch handler, so the message is kept and the clean-up
    // follows outside.
    failure = e.what();
  }
  // Takes back the empty file when its text was not written. Its diff is dropped too, or reverse
  // would try to undo a creation that is already undone.
  if (created) {
    co_await ide->applyFileSystemEdit(std::make_shared<DeleteFile>(path));
    _diffs.pop_back();
  }
  // A refusal is told apart only by this word in the IDE's message, so it depends on that wording.
  if (failure.find("rejected") != std::string::npos)
    co_return "The user rejected this change; the file was not written.";
  co_return "Error: the change was not written: " + failure;
}

asio::awaitable<void> AgentToolStep::reverse(AbstractTavrelSDK& sdk) {
  if (_checkpoint && _run && _run->store) {
    // The snapshot also covers what a command changed, which _diffs does not record. After a
    // restore the diffs are not applied, as the files are already back.
    const checkpoints::RestoreResult restored = _run->store->restore(*_checkpoint);
    std::string listed;
    for (const std::string& f : restored.restored) listed += (listed.empty() ? "" : ", ") + f;
    for (const std::string& f : restored.removed) listed += (listed.empty() ? "" : ", ") + f + " (removed)";
    *description += "\n\nUndone from its checkpoint: " + (listed.empty() ? std::string("no file had changed") : listed);
    co_return;
  }
  // Without a checkpoint: the edits' reverses, the last first.
  for (auto it = _diffs.rbegin(); it != _diffs.rend(); ++it) co_await sdk.ide()->applyFileSystemEdit((*it)->backward);
  // Emptied so that a second call does not apply the same reverses again.
  _diffs.clear();
}

}  // namespace tavrel
