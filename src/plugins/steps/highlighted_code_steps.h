/*
 * Each step here does its work in run and gives the text shown for it in describe;
 * RunPolicyUntilDoneStep alone keeps the inherited describe. What declare_fields names belongs to
 * the step's record, while members with a leading underscore are working state that run fills and
 * describe may read.
 */
#pragma once
// Steps that change code on the user's request: the highlighted code (or the
// cursor) through the model-driven edit, two alternative editors, and fixes
// for the files of a traceback.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/step.h"
#include "models/filesystem_edits.h"
#include "models/range_in_file.h"
#include "models/traceback.h"
#include "plugins/steps/highlighted_code_edits.h"

namespace tavrel {

// Edits nothing itself: it chooses the ranges and passes them to the model edit step. It has a
// second outcome besides success and an exception, a refusal that is shown to the user.
class EditHighlightedCodeStep : public RecordBase<EditHighlightedCodeStep, Step> {
 public:
  TAVREL_KIND(EditHighlightedCodeStep)
  EditHighlightedCodeStep();
  std::string user_input;
  static void declare_fields(KindBuilder<EditHighlightedCodeStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;

 private:
  bool _refused = false;  // the code is a proposed change waiting for the user's answer
};

// Makes one model call for all the code and applies the replacements in its reply directly,
// without a live diff. Falls back to the visible files when nothing is highlighted.
class FasterEditHighlightedCodeStep : public RecordBase<FasterEditHighlightedCodeStep, Step> {
 public:
  TAVREL_KIND(FasterEditHighlightedCodeStep)
  FasterEditHighlightedCodeStep();
  std::string user_input;
  // Private state.
  std::string _completion = "Edit Code";
  std::vector<EditDiffPtr> _edit_diffs;
  std::string _prompt;
  static void declare_fields(KindBuilder<FasterEditHighlightedCodeStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The model a configuration gives StarCoderEditHighlightedCodeStep: the
// `starcoder` slot of its models.
class StarCoderEditHighlightedCodeStep : public RecordBase<StarCoderEditHighlightedCodeStep, Step> {
 public:
  TAVREL_KIND(StarCoderEditHighlightedCodeStep)
  StarCoderEditHighlightedCodeStep();
  std::string user_input;
  // Private state.
  std::string _prompt = "<commit_before>{code}<commit_msg>{user_request}<commit_after>";
  // Grows by one prompt and completion for each range that run handles; describe sends it to the
  // medium model.
  std::string _prompt_and_completion;
  static void declare_fields(KindBuilder<StarCoderEditHighlightedCodeStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The traceback must be set before run, which reads its text and frames.
class SolveTracebackStep : public RecordBase<SolveTracebackStep, Step> {
 public:
  TAVREL_KIND(SolveTracebackStep)
  std::shared_ptr<Traceback> traceback;
  static void declare_fields(KindBuilder<SolveTracebackStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// Ends only when the policy returns null, so the policy must come to a stop by itself.
class RunPolicyUntilDoneStep : public RecordBase<RunPolicyUntilDoneStep, Step> {
 public:
  TAVREL_KIND(RunPolicyUntilDoneStep)
  PolicyPtr policy;
  static void declare_fields(KindBuilder<RunPolicyUntilDoneStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// A step with no effect: hidden, with an empty description and a null observation.
class EmptyStep : public RecordBase<EmptyStep, Step> {
 public:
  TAVREL_KIND(EmptyStep)
  EmptyStep() { hide = true; }
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

}  // namespace tavrel
