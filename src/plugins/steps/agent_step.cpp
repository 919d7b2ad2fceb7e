/*
 * Runs a loop between a model and the workspace's tools: a round sends the instructions, the chat
 * context and the turns so far, streams the reply, then runs the tool calls in it or takes it as
 * the answer. Calls run as child AgentToolStep entries that share one AgentRunState, which holds
 * the checkpoint store and the flag that files were edited. Calls travel as the API's tools or as
 * text inside the reply, and a run can switch from the first form to the second at its first
 * request. Undoing reads the shared state, so it needs an earlier run of the same step.
 */
#include "plugins/steps/agent_step.h"

#include <algorithm>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/llm/errors.h"
#include "libs/llm/maybe_proxy_openai.h"
#include "libs/llm/openai.h"
#include "libs/llm/tool_call_assembly.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "libs/util/text/error_format.h"
#include "libs/util/tool_calls/text_protocol.h"
#include "libs/util/tool_calls/tool_call_stream.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

namespace asio = boost::asio;
namespace json = boost::json;

void AgentStep::declare_fields(KindBuilder<AgentStep>& k) {
  k.field(&AgentStep::user_input, "user_input");
  k.field(&AgentStep::max_tool_calls, "max_tool_calls");
  k.field(&AgentStep::test_command, "test_command");
  k.field(&AgentStep::max_test_rounds, "max_test_rounds");
  // run compares these spellings directly, so a further protocol needs its own branch there.
  k.field(&AgentStep::tool_protocol, "tool_protocol").literals({"auto", "tools", "text"});
}
TAVREL_DEFINE_KIND(AgentStep, "plugins.steps")

namespace {

constexpr const char* kAgentInstructions =
    "You are a coding agent working in the user's workspace. Use the tools to read, search and change its files "
    "and to run commands; paths are relative to the workspace. Read a file before you edit it, and copy old_text "
    "from what you read. Keep changes small and to the point. When the task is done, answer with a short summary "
    "of what you changed, without calling a tool.";

// What an older turn keeps of a long result once the request must shrink:
// its head, and how much was left out.
std::string trimmed_result(const std::string& tool, const std::string& result) {
  constexpr std::size_t kKept = 600;
  // A short result comes back unchanged, so a turn's content equals its summary; fit_turns reads
  // that equality as nothing left to trim.
  if (result.size() <= kKept) return result;
  // The cut moves back while it stands on a UTF-8 continuation byte. For 1000 bytes with a
  // three-byte character at 599 to 601, it goes from 600 to 599 and the note reports 401 bytes
  // left out.
  std::size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
  return result.substr(0, cut) + "\n[... the rest of this " + tool + " result (" +
         std::to_string(result.size() - cut) + " bytes) was trimmed; call the tool again if you need it]";
}

std::int64_t schema_tokens(const LLM& model) {
  // The schemas are fixed, so their text is made once; the count is taken anew because it depends
  // on the model.
  static const std::string text = json::serialize(agent_tool_schemas());
  return model.count_tokens(text);
}

std::vector<tool_calls::ToolDescription> text_protocol_tools() {
  std::vector<tool_calls::ToolDescription> out;
  // Reads the same schemas that the API form sends, so both protocols offer the same tools with
  // the same parameters.
  for (const json::value& t : agent_tool_schemas()) {
    const json::object& fn = t.at("function").as_object();
    out.push_back({std::string(fn.at("name").as_string()), std::string(fn.at("description").as_string()),
                   fn.at("parameters").as_object()});
  }
  return out;
}

// A server that does not take "tools" says so with a 400.
bool refuses_tools(const std::exception_ptr& error) {
  // The type behind an exception_ptr shows only when it is rethrown. Errors of other types count
  // as no refusal and reach the caller of run.
  try {
    std::rethrow_exception(error);
  } catch (const InvalidRequestError& e) {
    return e.http_status() == 400;
  } catch (const ModelServerError& e) {
    return e.status() == 400;
  } catch (...) {
    return false;
  }
}

// Keeps a request inside the model's window: results of older tool calls
// give way to their trimmed summaries first, oldest first; the task (the
// first turn) and the newest two turns stay whole. Token counts of the turns
// are kept in `counts`, one per turn, as turns only grow or shrink here.
void fit_turns(const LLM& model, ChatMessages& turns, std::vector<std::int64_t>& counts, std::int64_t room) {
  auto tokens_of = [&](const ChatMessage& m) {
    return model.count_tokens(m.content.value_or("")) + TOKENS_PER_MESSAGE;
  };
  while (counts.size() < turns.size()) counts.push_back(tokens_of(turns[counts.size()]));
  std::int64_t total = 0;
  for (std::int64_t c : counts) total += c;
  // With six turns only indexes 1 to 3 can shrink. The loop stops as soon as the total fits; if it
  // still does not fit at the end, nothing fails here and the request goes out as it is.
  for (std::size_t i = 1; total > room && i + 2 < turns.size(); ++i) {
    ChatMessage& turn = turns[i];
    // Results are recognised in both protocols: API results carry a call id, and text results are
    // user turns whose content differs from their summary. Corrections have equal content and
    // summary and so stay whole, as do assistant turns.
    const bool result = turn._tool_call_id || (turn.role == "user" && turn.content != turn.summary);
    if (!result || turn.content == turn.summary) continue;
    turn.content = turn.summary;
    // The turn's old count leaves the total before its new one enters, which keeps `total` and
    // `counts` in step without counting the other turns again.
    total -= counts[i];
    counts[i] = tokens_of(turn);
    total += counts[i];
  }
}

// What one streamed reply yields. `text` goes back to the model as its own turn, so it keeps the
// raw calls; `shown` is for the user.
struct Reply {
  std::string text;    // all the model wrote
  std::string shown;   // what the entry shows (without text-protocol calls)
  std::vector<ToolCall> calls;
  std::vector<std::string> problems;  // text-protocol calls that could not be read
  bool stopped = false;
};

}  // namespace

asio::awaitable<ObservationPtr> AgentStep::run(AbstractTavrelSDK& sdk) {
  ModelsPtr models = sdk.models();
  if (!models || !models->default_) throw std::logic_error("The session has no default model");
  LLMPtr model = models->default_;
  auto ide = sdk.ide();
  if (!ide) throw std::logic_error("The session has no IDE");
  if (user_input.empty())
    throw TavrelCustomException("Say what the agent should do: /agent followed by the task.", "No task given");

  workspace::Workspace ws(ide->workspace_directory, {getGlobalFolderPath()});
  // A fresh state for each run; the child steps hold the same pointer, so an edit or a first
  // checkpoint made by one of them is seen here.
  _run = std::make_shared<AgentRunState>(ws);
  try {
    _run->store = std::make_shared<checkpoints::CheckpointStore>(ws, checkpoints::default_checkpoints_folder());
  } catch (const std::exception& e) {
    // The run goes on without a store. The tool steps that could change files show this text in
    // their entries.
    _run->checkpoint_problem = e.what();
    logger().warning(std::string("The agent keeps no checkpoints: ") + e.what());
  }
  // OpenAI's API, directly or through the hosted proxy, takes tools; a server
  // that does not says so at the first request (below).
  const bool speaks_openai = std::dynamic_pointer_cast<OpenAI>(model) || std::dynamic_pointer_cast<MaybeProxyOpenAI>(model);
  // With "auto", a model of another class starts in text at once, while an OpenAI one starts with
  // tools and may fall back. "tools" rules out both the early choice and the fallback.
  _used_text_protocol = tool_protocol == "text" || (tool_protocol == "auto" && !speaks_openai);
  _tool_calls = 0;
  description = "";

  // Fetched once, before any child step runs; what this run adds is kept in `turns` and sent after
  // it.
  const ChatMessages context = co_await sdk.get_chat_context();
  const double temperature = sdk.config() ? double(sdk.config()->temperature) : 0.5;
  ChatMessages turns;
  std::vector<std::int64_t> turn_tokens;
  turns.emplace_back("user", user_input, user_input);
  std::int64_t test_rounds = 0;
  // Counts over the whole run and is not reset by a good reply.
  int corrections = 0;
  bool first_request = true;

  for (;;) {
    if (sdk.step_was_deleted(*this)) co_return nullptr;
    ChatMessages messages;
    std::string instructions = kAgentInstructions;
    if (_used_text_protocol) instructions += "\n\n" + tool_calls::text_protocol_prompt(text_protocol_tools());
    messages.emplace_back("system", instructions, instructions);
    messages.insert(messages.end(), context.begin(), context.end());
    RequestArgs args{{"temperature", temperature}};
    if (!_used_text_protocol) args["tools"] = agent_tool_schemas();
    {
      std::int64_t fixed = TOKEN_BUFFER_FOR_SAFETY + model->count_tokens(instructions);
      for (const ChatMessage& m : context) fixed += model->count_tokens(m.content.value_or("")) + TOKENS_PER_MESSAGE;
      if (!_used_text_protocol) fixed += schema_tokens(*model);
      // Room for the answer is reserved too: max_tokens as the model's own arguments give it when
      // it is an integer, otherwise the default.
      const RequestArgs sent = model->request_args(args);
      const auto* max_tokens = sent.if_contains("max_tokens");
      fixed += max_tokens && max_tokens->is_int64() ? max_tokens->get_int64() : DEFAULT_MAX_TOKENS;
      // What is left of the window goes to the turns: a window of 8000 with 3000 fixed leaves
      // 5000. A negative room is allowed and trims every result that may be trimmed.
      fit_turns(*model, turns, turn_tokens, model->context_length() - fixed);
    }
    messages.insert(messages.end(), turns.begin(), turns.end());

    Reply reply;
    std::exception_ptr failure;
    ToolCallAssembler assembler;
    tool_calls::ToolCallStreamFilter filter;
    bool any_delta = false;
    ChatStreamPtr stream = model->stream_chat(messages, args);
    try {
      while (auto delta = co_await stream->next()) {
        any_delta = true;
        if (sdk.step_was_deleted(*this)) {
          reply.stopped = true;
          break;
        }
        assembler.add(*delta);
        const auto* content = delta->if_contains("content");
        if (content && content->is_string() && !content->get_string().empty()) {
          const std::string piece(content->get_string());
          reply.text += piece;
          const std::string visible = _used_text_protocol ? filter.feed(piece) : piece;
          if (!visible.empty()) {
            reply.shown += visible;
            description = reply.shown;
            co_await sdk.update_ui();
          }
        }
      }
    } catch (...) {
      // Kept for later so that the stream is closed on both paths before the failure is judged.
      failure = std::current_exception();
    }
    stream->close();
    if (failure) {
      // A 400 counts as refused tools only on the first request, before any delta came and under
      // "auto". The retry rebuilds the messages with the text instructions, and the flag set here
      // keeps this branch from being taken again.
      if (first_request && !any_delta && tool_protocol == "auto" && !_used_text_protocol && refuses_tools(failure)) {
        logger().info("The model " + model->name() + " refused tools; the agent writes tool calls in text instead.");
        _used_text_protocol = true;
        first_request = false;
        continue;
      }
      std::rethrow_exception(failure);
    }
    first_request = false;
    if (reply.stopped) co_return nullptr;

    if (_used_text_protocol) {
      reply.shown += filter.finish();
      // Parses the raw text, because the filter has already held the calls back from what was
      // shown.
      tool_calls::ParsedReply parsed = tool_calls::parse_tool_calls(reply.text, agent_tool_names());
      // Ids continue from the calls already counted: after four calls, a reply with two gives
      // call_4 and call_5.
      for (std::size_t i = 0; i < parsed.calls.size(); ++i)
        reply.calls.push_back({"call_" + std::to_string(_tool_calls + static_cast<std::int64_t>(i)),
                               parsed.calls[i].name, json::serialize(parsed.calls[i].arguments)});
      reply.problems = std::move(parsed.problems);
      reply.shown = parsed.text;
    } else {
      reply.calls = assembler.calls();
    }
    description = reply.shown;

    // Asks again only when no call could be read. If some could, they run and the problems go out
    // with their results; after three corrections the reply is taken as the answer.
    if (reply.calls.empty() && !reply.problems.empty() && corrections < 3) {
      ++corrections;
      turns.emplace_back("assistant", reply.text, reply.text);
      const std::string correction = tool_calls::correction_message(reply.problems);
      turns.emplace_back("user", correction, correction);
      continue;
    }

    if (reply.calls.empty()) {
      // The answer. With changes since the tests last ran, they run first.
      if (test_command && !test_command->empty() && _run->edited && test_rounds < max_test_rounds) {
        ++test_rounds;
        // Cleared before the tests run, so only a later edit calls for another round. If the tests
        // fail and the model answers again without editing, that answer stands.
        _run->edited = false;
        // The tests go through the ordinary command tool, with its checkpoint and its question to
        // the user, but leave _tool_calls alone and so cost nothing of the budget.
        auto tests = make_record<AgentToolStep>();
        tests->tool = "run_command";
        tests->name = "run_command";
        tests->arguments = json::serialize(json::object{{"command", *test_command}});
        tests->_run = _run;
        tests->_agent = this;
        co_await sdk.run_step(tests);
        if (tests->_stopped || sdk.step_was_deleted(*this)) co_return nullptr;
        if (tests->_failed) {
          turns.emplace_back("assistant", reply.text, reply.text);
          const std::string feedback = "The tests (`" + *test_command + "`) fail:\n\n" + tests->_result +
                                       "\n\nFix the code so that they pass.";
          turns.emplace_back("user", feedback, trimmed_result("test", feedback));
          continue;
        }
      }
      chat_context.emplace_back("assistant", *description, *description);
      co_return nullptr;
    }

    // A reply made only of calls has no content, which is sent as null and not as an empty string.
    ChatMessage call_turn("assistant", reply.text.empty() ? std::nullopt : std::optional<std::string>(reply.text),
                          "Called " + reply.calls.front().name);
    if (!_used_text_protocol) call_turn._tool_calls = reply.calls;
    turns.push_back(std::move(call_turn));
    std::string text_results;
    for (const ToolCall& call : reply.calls) {
      std::string result;
      // With a budget of 25, 24 spent and three calls in the reply, the first runs, the other two
      // get this note, and the run ends after the loop.
      if (_tool_calls >= max_tool_calls) {
        result = "Not run: this run's budget of " + std::to_string(max_tool_calls) + " tool calls is spent.";
      } else {
        ++_tool_calls;
        auto step = make_record<AgentToolStep>();
        step->tool = call.name;
        step->name = call.name;  // the entry's title from its first push on
        step->arguments = call.arguments;
        step->_run = _run;
        step->_agent = this;
        co_await sdk.run_step(step);
        // A stop ends the whole run, not just this call; no answer is added to the chat context.
        if (step->_stopped || sdk.step_was_deleted(*this)) co_return nullptr;
        result = step->_result;
      }
      if (_used_text_protocol) {
        text_results += "<tool_result name=\"" + call.name + "\">\n" + result + "\n</tool_result>\n";
      } else {
        ChatMessage answer("tool", result, trimmed_result(call.name, result));
        answer._tool_call_id = call.id;
        turns.push_back(std::move(answer));
      }
    }
    if (_used_text_protocol) {
      if (!reply.problems.empty()) text_results += "\n" + tool_calls::correction_message(reply.problems);
      // The text protocol has no tool role, so the results of one reply travel together in a
      // single user turn.
      turns.emplace_back("user", text_results, trimmed_result("tool", text_results));
    }
    if (_tool_calls >= max_tool_calls) {
      *description += std::string(description->empty() ? "" : "\n\n") + "Stopped: the budget of " +
                      std::to_string(max_tool_calls) + " tool calls was spent before the task was done.";
      chat_context.emplace_back("assistant", *description, *description);
      co_return nullptr;
    }
  }
}

asio::awaitable<void> AgentStep::reverse(AbstractTavrelSDK&) {
  // The tool calls' own entries were undone already (they come after this
  // one); the run's first checkpoint puts back anything they left.
  if (!_run || !_run->store || !_run->first_checkpoint) co_return;
  // first_checkpoint is the earliest snapshot that any child step took. A run that only read files
  // has none and has returned above.
  const checkpoints::RestoreResult restored = _run->store->restore(*_run->first_checkpoint);
  std::string listed;
  for (const std::string& f : restored.restored) listed += (listed.empty() ? "" : ", ") + f;
  for (const std::string& f : restored.removed) listed += (listed.empty() ? "" : ", ") + f + " (removed)";
  if (!listed.empty()) *description += "\n\nUndone from the run's checkpoint: " + listed;
  co_return;
}

}  // namespace tavrel
