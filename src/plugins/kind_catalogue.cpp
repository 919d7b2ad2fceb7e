/*
 * Builds the registry of record kinds, together with what scripts can do with them. The kinds come
 * first, grouped by the directory that declares them, each given as the address of its class's
 * static kind_info function. The script side follows: the bases offered for subclassing, the `>>`
 * operator on steps, the strict treatment of the configuration and two functions that extend the
 * script package. All of it goes into one local registry, which is handed to the caller by value.
 */
#include "plugins/kind_catalogue.h"

#include "core/config.h"
#include "core/context_item.h"
#include "core/context_provider.h"
#include "core/full_state.h"
#include "core/history.h"
#include "core/observation.h"
#include "core/records/chat.h"
#include "core/reversible_step.h"
#include "core/scripting/script_support.h"
#include "core/scripting/sdk_bindings.h"
#include "core/step.h"
#include "libs/llm/anthropic.h"
#include "libs/llm/ggml.h"
#include "libs/llm/llm.h"
#include "libs/llm/markdown_encoder.h"
#include "libs/llm/maybe_proxy_openai.h"
#include "libs/llm/openai.h"
#include "libs/llm/proxy_server.h"
#include "models/filesystem/filesystem.h"
#include "models/filesystem_edits.h"
#include "models/position.h"
#include "models/range.h"
#include "models/range_in_file.h"
#include "models/traceback.h"
#include "plugins/context_providers/file_context_provider.h"
#include "plugins/context_providers/highlighted_code_context_provider.h"
#include "plugins/policies/default_policy.h"
#include "plugins/steps/agent_step.h"
#include "plugins/steps/chat_steps.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/highlighted_code_steps.h"
#include "plugins/steps/model_edit_steps.h"
#include "plugins/steps/startup_steps.h"

namespace tavrel {

// Each call fills a new registry, and no state is kept here between calls. To add a kind, include
// its header above and put its kind_info in the list of its directory. A class with only an
// inherited kind_info would compile in these lists too, but would name its base's function a
// second time, so a listed class needs its own.
KindRegistry make_kind_registry() {
  // The braced lists below compile only while all their entries have one and the same type,
  // because the loop deduces a single element type from them. A kind_info with another signature,
  // or one that is not static, therefore fails at its list and not at run time.
  KindRegistry r;

  // models/: positions, ranges, tracebacks, file-system edits
  for (KindInfoFn k : {&Position::kind_info, &Range::kind_info, &RangeInFile::kind_info,
                       &RangeInFileWithContents::kind_info, &TracebackFrame::kind_info, &Traceback::kind_info,
                       &FileSystemEdit::kind_info, &AtomicFileSystemEdit::kind_info, &FileEdit::kind_info,
                       &AddFile::kind_info, &DeleteFile::kind_info, &RenameFile::kind_info,
                       &AddDirectory::kind_info, &DeleteDirectory::kind_info, &RenameDirectory::kind_info,
                       &DeleteDirectoryRecursive::kind_info, &SequentialFileSystemEdit::kind_info,
                       &FileEditWithFullContents::kind_info, &EditDiff::kind_info})
    r.add(k);
  // models/filesystem/
  for (KindInfoFn k : {&FileSystem::kind_info, &RealFileSystem::kind_info, &VirtualFileSystem::kind_info,
                       &AddSymbolicLink::kind_info})
    r.add(k);
  // core/records/
  for (KindInfoFn k : {&FunctionCall::kind_info, &ChatMessage::kind_info}) r.add(k);
  // libs/llm/
  for (KindInfoFn k : {&LLM::kind_info, &OpenAIServerInfo::kind_info, &OpenAI::kind_info, &Anthropic::kind_info,
                       &ProxyServer::kind_info,
                       &MaybeProxyOpenAI::kind_info, &GGML::kind_info, &MarkdownStyleEncoderDecoder::kind_info})
    r.add(k);
  // core/
  for (KindInfoFn k : {&Step::kind_info, &SequentialStep::kind_info, &Validator::kind_info, &Policy::kind_info,
                       &ReversibleStep::kind_info, &Observation::kind_info, &TextObservation::kind_info,
                       &UserInputObservation::kind_info, &InternalErrorObservation::kind_info,
                       &TracebackObservation::kind_info, &ValidatorObservation::kind_info,
                       &DictObservation::kind_info, &HistoryNode::kind_info, &History::kind_info,
                       &ContextItemId::kind_info, &ContextItemDescription::kind_info, &ContextItem::kind_info,
                       &SlashCommandDescription::kind_info, &ContextProvider::kind_info, &FullState::kind_info,
                       &Models::kind_info, &SlashCommand::kind_info, &CustomCommand::kind_info,
                       &OnTracebackSteps::kind_info, &TavrelConfig::kind_info})
    r.add(k);
  // plugins/steps/
  for (KindInfoFn k : {&MessageStep::kind_info, &DisplayErrorStep::kind_info, &FileSystemEditStep::kind_info,
                       &ShellCommandsStep::kind_info, &EditFileStep::kind_info, &ManualEditStep::kind_info,
                       &UserInputStep::kind_info, &WaitForUserInputStep::kind_info,
                       &WaitForUserConfirmationStep::kind_info, &DefaultModelEditCodeStep::kind_info,
                       &EditHighlightedCodeStep::kind_info, &FasterEditHighlightedCodeStep::kind_info,
                       &StarCoderEditHighlightedCodeStep::kind_info, &SolveTracebackStep::kind_info,
                       &RunPolicyUntilDoneStep::kind_info, &EmptyStep::kind_info, &SimpleChatStep::kind_info,
                       &AddFileStep::kind_info, &DeleteFileStep::kind_info, &AddDirectoryStep::kind_info,
                       &RunTerminalCommandStep::kind_info, &ViewDirectoryTreeStep::kind_info,
                       &ChatEditFileStep::kind_info, &ChatWithFunctions::kind_info, &StepsOnStartupStep::kind_info,
                       &WelcomeStep::kind_info, &CustomCommandStep::kind_info, &OpenConfigStep::kind_info,
                       &AgentStep::kind_info, &AgentToolStep::kind_info, &ReadFileTool::kind_info,
                       &ListFilesTool::kind_info, &SearchTool::kind_info, &EditFileTool::kind_info,
                       &WriteFileTool::kind_info, &RunCommandTool::kind_info})
    r.add(k);
  // plugins/context_providers/
  for (KindInfoFn k : {&HighlightedRangeContextItem::kind_info, &HighlightedCodeContextProvider::kind_info,
                       &FileContextProvider::kind_info})
    r.add(k);
  // plugins/policies/
  r.add(&DefaultPolicy::kind_info);

  // What scripts may subclass, and what they do beyond fields.
  r.add_script_base(script_step_base());
  // Being registered as a kind and being open to subclassing are separate: History, for one, is
  // added above but is not given as a script base.
  r.add_script_base(script_policy_base());
  r.add_script_base(script_context_provider_base());
  // The handler sees plain RecordPtr operands, so it has to turn them back into Step pointers
  // before the steps' own operator can apply. The written return type converts the result to
  // RecordPtr again, whatever pointer type the operator gives.
  r.add_rshift(&Step::kind_info, [](const RecordPtr& a, const RecordPtr& b) -> RecordPtr {
    // static_pointer_cast checks nothing at run time, so both operands must really be steps; any
    // other record here would be undefined behaviour. The casts share ownership with `a` and `b`,
    // so the operator works on the very objects passed in, not on copies. Their order is kept: `a`
    // stays on the left.
    return std::static_pointer_cast<Step>(a) >> std::static_pointer_cast<Step>(b);
  });
  // Names the kind by the same function that added it under core/ above; no other kind is made
  // strict here.
  r.refuse_unknown_arguments(&TavrelConfig::kind_info);
  // This and the next line hand over the functions themselves and call neither, unlike the script
  // bases, whose values are made by calls right here.
  r.add_package_extension(&scripting::define_sdk_types);
  r.add_package_extension(&define_kind_methods);
  // A local returned by name is moved or built in place, so the filled registry is not copied.
  return r;
}

}  // namespace tavrel
