#pragma once
// The model-driven code edit step: a model rewrites ranges of files, and its
// answer streams into the IDE as a live diff that the user accepts or rejects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/step.h"
#include "libs/llm/llm.h"
#include "models/range_in_file.h"
#include "plugins/steps/edit_prompt.h"

namespace tavrel {

class DefaultModelEditCodeStep : public RecordBase<DefaultModelEditCodeStep, Step> {
 public:
  TAVREL_KIND(DefaultModelEditCodeStep)
  DefaultModelEditCodeStep();

  std::string user_input;
  std::vector<RangeInFile> range_in_files;

  // Private state.
  std::string _prompt = EDIT_PROMPT_HEAD;
  std::string _previous_contents;  // the last range's code before the edit
  std::string _new_contents;       // the model's code for the last range
  std::string _prompt_and_completion;

  static void declare_fields(KindBuilder<DefaultModelEditCodeStep>& k);

  struct PromptParts {
    std::string file_prefix;
    std::string contents;
    std::string file_suffix;
    LLMPtr model;
    std::int64_t max_tokens = 0;
  };
  // Trims `rif.contents` in place; may add the large-range notice to the
  // description and move to a model with a larger window.
  boost::asio::awaitable<PromptParts> get_prompt_parts(RangeInFileWithContents& rif, AbstractTavrelSDK& sdk,
                                                       const std::string& full_file_contents);
  std::string compile_prompt(const std::string& file_prefix, const std::string& contents,
                             const std::string& file_suffix) const;

  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
  // Streams the model's rewrite of one range into the IDE.
  boost::asio::awaitable<void> stream_rif(RangeInFileWithContents rif, AbstractTavrelSDK& sdk);
};

}  // namespace tavrel
