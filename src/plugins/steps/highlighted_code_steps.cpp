/*
 * Turns a request about highlighted code into file edits by three routes. The first works out the
 * ranges and hands them to a nested DefaultModelEditCodeStep; the second asks the medium model for
 * replacements and applies them itself; the third has a StarCoder model complete a prompt and
 * diffs the result against the old text. Solving a traceback reuses the first route with the files
 * its frames name, and a policy runner repeats whatever steps its policy yields. Some runs leave
 * members such as `_refused` and `_prompt_and_completion` for the same step's describe, which
 * therefore has to come after run.
 */
#include "plugins/steps/highlighted_code_steps.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/config.h"
#include "core/history.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/llm/llm.h"
#include "libs/llm/markdown_encoder.h"
#include "libs/util/diff/diff.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "libs/util/text/text.h"
#include "models/range.h"
#include "plugins/steps/model_edit_steps.h"

namespace asio = boost::asio;

namespace tavrel {

namespace {

// One text for both ways of refusing, the thrown error and the step's own description, so that the
// user reads the same words either way.
const char* const kAcceptRejectFirst = "Please accept or reject the change before making another edit in this file.";

// `user_input` is a reference held while the coroutine is suspended, so the caller must keep the
// string alive until the result arrives; awaiting the call at once, as the callers here do, is
// enough.
asio::awaitable<ObservationPtr> run_model_edit(AbstractTavrelSDK& sdk, const std::string& user_input,
                                               std::vector<RangeInFile> ranges) {
  auto step = std::make_shared<DefaultModelEditCodeStep>();
  step->user_input = user_input;
  step->range_in_files = std::move(ranges);
  // Called only after both fields are filled, so that it works on the final request and ranges.
  step->post_init();
  co_return co_await sdk.run_step(step);
}

// The highlighted ranges to edit, or every visible file as a whole when none
// are highlighted; the flag tells which.
asio::awaitable<std::pair<std::vector<RangeInFileWithContents>, bool>> code_or_visible_files(AbstractTavrelSDK& sdk) {
  std::vector<RangeInFileWithContents> ranges = sdk.get_code_context(true);
  if (!ranges.empty()) co_return std::make_pair(std::move(ranges), true);
  IdePtr ide = sdk.ide();
  for (const std::string& path : co_await ide->getVisibleFiles()) {
    const std::string text = co_await ide->readFile(path);
    ranges.push_back(*RangeInFileWithContents::from_entire_file(path, text));
  }
  // False tells the caller that each range's contents are already a whole file, with no
  // surrounding text to cut off or put back. The list is empty when no file is visible.
  co_return std::make_pair(std::move(ranges), false);
}

LLMPtr starcoder_model(AbstractTavrelSDK& sdk) {
  ModelsPtr models = sdk.models();
  if (models && models->starcoder) return models->starcoder;
  throw TavrelCustomException(
      "This step needs a StarCoder completion model. Put one in the starcoder slot of the models in "
      "~/.tavrel/config.py, for example models=Models(default=..., starcoder=GGML(...)) for a local "
      "StarCoder server.",
      "No StarCoder model configured");
}

}  // namespace

// ---------------------------------------------------------------- EditHighlightedCodeStep

EditHighlightedCodeStep::EditHighlightedCodeStep() {
  hide = true;
  description =
      "Change the contents of the currently highlighted code or open file. You should call this function if the "
      "user asks seems to be asking for a code change.";
}

void EditHighlightedCodeStep::declare_fields(KindBuilder<EditHighlightedCodeStep>& k) {
  k.field(&EditHighlightedCodeStep::hide, "hide");
  k.field(&EditHighlightedCodeStep::description, "description");
  k.field(&EditHighlightedCodeStep::user_input, "user_input")
      .required()
      .title("User Input")
      .description("The natural language request describing how to edit the code");
}
TAVREL_DEFINE_KIND(EditHighlightedCodeStep, "plugins.steps")

asio::awaitable<std::string> EditHighlightedCodeStep::describe(std::shared_ptr<Models>) {
  // Set by run when it refuses; without this test the usual text would take the place of the
  // refusal.
  if (_refused) co_return kAcceptRejectFirst;
  co_return "Editing code";
}

asio::awaitable<ObservationPtr> EditHighlightedCodeStep::run(AbstractTavrelSDK& sdk) {
  std::vector<RangeInFile> ranges;
  for (const RangeInFileWithContents& r : sdk.get_code_context(true)) ranges.emplace_back(r.filepath, r.range);
  if (ranges.empty()) {
    // Nothing marked for editing: a bare cursor in the editor is an insertion point.
    for (const RangeInFile& r : co_await sdk.ide()->getHighlightedCode()) {
      // Tested before the cursor check, so a real selection in a diffs file also gets this message
      // instead of ending in "No Code Selected".
      if (is_in_diffs_folder(r.filepath)) throw TavrelCustomException(kAcceptRejectFirst, "Accept/Reject First");
      // Equal start and end mean a cursor with nothing selected. A non-empty selection is passed
      // over here, and if nothing else is found the step fails below.
      if (r.range.start == r.range.end) ranges.push_back(r);
    }
  }
  if (ranges.empty()) {
    // Shown with the error: titled in the user's words, not by the name the model calls it by.
    name = "Edit the highlighted code";
    throw TavrelCustomException("Please highlight some code and try again.", "No Code Selected");
  }
  // Ranges from the cursor fallback have passed this test already, so it can only catch ranges
  // from the code context. A single match refuses the whole request, including ranges in ordinary
  // files, before any model edit starts.
  for (const RangeInFile& r : ranges) {
    if (is_in_diffs_folder(r.filepath)) {
      // The step is hidden and describes itself after its run: shown, and
      // keeping this text, it tells the user what to do.
      _refused = true;
      hide = false;
      description = kAcceptRejectFirst;
      co_return nullptr;
    }
  }
  co_return co_await run_model_edit(sdk, user_input, std::move(ranges));
}

// ---------------------------------------------------------------- FasterEditHighlightedCodeStep

FasterEditHighlightedCodeStep::FasterEditHighlightedCodeStep() { hide = true; }

void FasterEditHighlightedCodeStep::declare_fields(KindBuilder<FasterEditHighlightedCodeStep>& k) {
  k.field(&FasterEditHighlightedCodeStep::hide, "hide");
  k.field(&FasterEditHighlightedCodeStep::user_input, "user_input").required();
}
TAVREL_DEFINE_KIND(FasterEditHighlightedCodeStep, "plugins.steps")

asio::awaitable<std::string> FasterEditHighlightedCodeStep::describe(std::shared_ptr<Models>) {
  co_return "Editing highlighted code";
}

asio::awaitable<ObservationPtr> FasterEditHighlightedCodeStep::run(AbstractTavrelSDK& sdk) {
  const std::vector<RangeInFileWithContents> ranges = (co_await code_or_visible_files(sdk)).first;
  _prompt = faster_edit_prompt(MarkdownStyleEncoderDecoder(ranges).encode(), user_input);
  std::map<std::string, RangeInFileWithContents> sent;
  for (const RangeInFileWithContents& r : ranges) sent.insert_or_assign(r.filepath, r);

  ModelsPtr models = sdk.models();
  if (!models || !models->medium) throw std::runtime_error("No medium model is configured");
  _completion = co_await models->medium->complete(_prompt, std::nullopt, RequestArgs());
  logger().debug(_completion);

  // Every instruction is resolved before the first edit is applied, so one that throws, say for
  // text not found, leaves all files as they were.
  std::vector<std::shared_ptr<FileEdit>> file_edits;
  for (const ReplacementInstruction& instruction : parse_replacement_reply(_completion))
    file_edits.push_back(replacement_to_file_edit(instruction, sent));
  // Every range is found in the text sent; applied from the bottom of each
  // file up, an edit that changes the line count moves no range still to apply.
  std::stable_sort(file_edits.begin(), file_edits.end(), [](const auto& a, const auto& b) {
    // Groups the edits by file, then puts the later start first: starts at (3, 2), (10, 0) and (3,
    // 5) in one file are applied as (10, 0), (3, 5), (3, 2).
    if (a->filepath != b->filepath) return a->filepath < b->filepath;
    const Position& pa = a->range.start;
    const Position& pb = b->range.start;
    return std::tie(pa.line, pa.character) > std::tie(pb.line, pb.character);
  });

  // A set, so a file with several edits is saved and opened once, after all edits to all files are
  // in.
  std::set<std::string> edited;
  for (const auto& edit : file_edits) {
    co_await sdk.apply_filesystem_edit(edit);
    edited.insert(edit->filepath);
  }
  for (const std::string& path : edited) {
    co_await sdk.ide()->saveFile(path);
    co_await sdk.ide()->setFileOpen(path);
  }
  co_return nullptr;
}

// ---------------------------------------------------------------- StarCoderEditHighlightedCodeStep

StarCoderEditHighlightedCodeStep::StarCoderEditHighlightedCodeStep() {
  name = "Editing Code";
  hide = false;
}

void StarCoderEditHighlightedCodeStep::declare_fields(KindBuilder<StarCoderEditHighlightedCodeStep>& k) {
  k.field(&StarCoderEditHighlightedCodeStep::name, "name").null_as_empty();
  k.field(&StarCoderEditHighlightedCodeStep::hide, "hide");
  k.field(&StarCoderEditHighlightedCodeStep::user_input, "user_input").required();
}
TAVREL_DEFINE_KIND(StarCoderEditHighlightedCodeStep, "plugins.steps")

asio::awaitable<std::string> StarCoderEditHighlightedCodeStep::describe(std::shared_ptr<Models> models) {
  // Needs the medium model even though run uses the StarCoder one, and makes a model call of its
  // own over the text run gathered.
  if (!models || !models->medium) throw std::runtime_error("No medium model is configured");
  co_return co_await models->medium->complete(
      _prompt_and_completion +
          "\n\nPlease give brief a description of the changes made above using markdown bullet points:",
      std::nullopt, RequestArgs());
}

asio::awaitable<ObservationPtr> StarCoderEditHighlightedCodeStep::run(AbstractTavrelSDK& sdk) {
  // Looked up first, so that a missing model ends the step before any file is read or changed.
  LLMPtr model = starcoder_model(sdk);
  auto [ranges, highlighted] = co_await code_or_visible_files(sdk);
  IdePtr ide = sdk.ide();
  for (RangeInFileWithContents& rif : ranges) {
    std::string prompt = "<commit_before>" + rif.contents + "<commit_msg>" + user_input + "<commit_after>";
    std::string before, after;
    if (highlighted) {
      // Read anew for each range, after the edits of the earlier ranges were applied and saved. If
      // the split then throws, those earlier edits stay.
      const std::string file = co_await ide->readFile(rif.filepath);
      std::tie(before, after) = split_file_at_highlight(file, rif.contents, rif.filepath);
      // For a file "a\nb\nc\n" with "b\n" highlighted, the prompt starts with "a\n" as prefix and
      // "c\n" as suffix, followed by "b\n" as the code before the commit. It still ends in the
      // commit_after tag, where the model continues.
      prompt = "<file_prefix>" + before + "<file_suffix>" + after + prompt;
    }
    std::string completion = co_await model->complete(prompt, std::nullopt, RequestArgs());
    static constexpr std::string_view kEnd = "<|endoftext|>";
    // The end marker has to go before the line break test below, which would otherwise see the
    // marker as the last characters: "x\n" plus the marker becomes "x\n", then possibly "x".
    if (completion.ends_with(kEnd)) completion.resize(completion.size() - kEnd.size());
    // The model tends to end with a line break of its own: drop one, unless
    // the code it replaces ends with one too. Dropping it from the whole file
    // would also remove the file's last line break, a change nobody asked for.
    if (completion.ends_with('\n') && !rif.contents.ends_with('\n')) completion.pop_back();
    if (highlighted) {
      // Both sides are widened to the whole file, so that the diff's positions count from the
      // file's start. This must follow the line break test, which compares the highlighted code
      // itself and not the end of the file.
      rif.contents = before + rif.contents + after;
      completion = before + completion + after;
    }
    // Collects all ranges, one after another, for describe to summarise; for highlighted code the
    // completion added here is the whole new file.
    _prompt_and_completion += prompt + completion;
    for (const auto& edit : calculate_diff2(rif.filepath, rif.contents, completion))
      co_await ide->applyFileSystemEdit(edit);
    co_await ide->saveFile(rif.filepath);
    co_await ide->setFileOpen(rif.filepath);
  }
  co_return nullptr;
}

// ---------------------------------------------------------------- SolveTracebackStep

void SolveTracebackStep::declare_fields(KindBuilder<SolveTracebackStep>& k) {
  k.field(&SolveTracebackStep::traceback, "traceback").required();
}
TAVREL_DEFINE_KIND(SolveTracebackStep, "plugins.steps")

asio::awaitable<std::string> SolveTracebackStep::describe(std::shared_ptr<Models>) {
  co_return "```\n" + (traceback ? traceback->full_traceback.value_or("") : std::string()) + "\n```";
}

asio::awaitable<ObservationPtr> SolveTracebackStep::run(AbstractTavrelSDK& sdk) {
  // `traceback` must be set here, while describe accepts null. A traceback without its full text
  // gives a request built from an empty string.
  const std::string request = solve_traceback_request(traceback->full_traceback.value_or(""));
  std::vector<RangeInFile> ranges;
  for (const auto& frame : traceback->frames) {
    // The text serves to work out a range that covers the whole file.
    const std::string text = co_await sdk.ide()->readFile(frame->filepath);
    ranges.push_back(*RangeInFile::from_entire_file(frame->filepath, text));
  }
  // The nested step's observation is dropped and this step returns null, unlike
  // EditHighlightedCodeStep, which passes it on.
  co_await run_model_edit(sdk, request, std::move(ranges));
  co_return nullptr;
}

// ---------------------------------------------------------------- RunPolicyUntilDoneStep, EmptyStep

void RunPolicyUntilDoneStep::declare_fields(KindBuilder<RunPolicyUntilDoneStep>& k) {
  k.field(&RunPolicyUntilDoneStep::policy, "policy").required();
}
TAVREL_DEFINE_KIND(RunPolicyUntilDoneStep, "plugins.steps")

asio::awaitable<ObservationPtr> RunPolicyUntilDoneStep::run(AbstractTavrelSDK& sdk) {
  // Stays null when the policy yields no step at all; otherwise the last step's observation is
  // returned and the earlier ones are overwritten.
  ObservationPtr observation;
  StepPtr next = policy->next(*sdk.config(), *sdk.history());
  while (next) {
    observation = co_await sdk.run_step(next);
    // Asked again only once the previous step has finished, so the policy chooses by the history
    // as it stands then. A null step is the normal way out; the loop has no limit of its own, so
    // the policy must yield null at some point.
    next = policy->next(*sdk.config(), *sdk.history());
  }
  co_return observation;
}

TAVREL_DEFINE_KIND(EmptyStep, "plugins.steps")

asio::awaitable<std::string> EmptyStep::describe(std::shared_ptr<Models>) { co_return ""; }

asio::awaitable<ObservationPtr> EmptyStep::run(AbstractTavrelSDK&) { co_return nullptr; }

}  // namespace tavrel
