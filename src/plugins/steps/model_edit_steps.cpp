#include "plugins/steps/model_edit_steps.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/config.h"
#include "core/history.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/llm/maybe_proxy_openai.h"
#include "libs/util/logging.h"
#include "libs/util/text/strings.h"
#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"
#include "plugins/steps/edit_stream.h"

namespace asio = boost::asio;

namespace tavrel {

DefaultModelEditCodeStep::DefaultModelEditCodeStep() {
  name = "Editing Code";
  hide = false;
  description = std::string();
}

void DefaultModelEditCodeStep::declare_fields(KindBuilder<DefaultModelEditCodeStep>& k) {
  k.field(&DefaultModelEditCodeStep::name, "name").null_as_empty();
  k.field(&DefaultModelEditCodeStep::hide, "hide");
  k.field(&DefaultModelEditCodeStep::description, "description").null_written_as_empty();
  k.field(&DefaultModelEditCodeStep::user_input, "user_input").required();
  k.field(&DefaultModelEditCodeStep::range_in_files, "range_in_files").required();
}
TAVREL_DEFINE_KIND(DefaultModelEditCodeStep, "plugins.steps")

asio::awaitable<DefaultModelEditCodeStep::PromptParts> DefaultModelEditCodeStep::get_prompt_parts(
    RangeInFileWithContents& rif, AbstractTavrelSDK& sdk, const std::string& full_file_contents) {
  ModelsPtr models = sdk.models();
  LLMPtr model = models ? models->default_ : nullptr;
  if (!model) throw std::runtime_error("No default model is configured");
  const EditBudget budget = edit_budget(*model, rif.contents, full_file_contents, _prompt, user_input);
  if (budget.large_range) description = description.value_or("") + "\n\n" + LARGE_RANGE_NOTICE;
  if (wants_larger_model(*model, budget.total)) {
    auto larger = std::make_shared<MaybeProxyOpenAI>();
    larger->model = LARGER_MODEL_NAME;
    model = std::move(larger);
    co_await sdk.start_model(model);
  }
  EditPromptParts parts = cut_prompt_parts(*model, budget.total, full_file_contents, rif.range.start.line,
                                           rif.range.end.line, rif.contents);
  rif.contents = parts.contents;
  co_return PromptParts{std::move(parts.file_prefix), std::move(parts.contents), std::move(parts.file_suffix),
                        std::move(model), budget.max_tokens};
}

std::string DefaultModelEditCodeStep::compile_prompt(const std::string& file_prefix, const std::string& contents,
                                                     const std::string& file_suffix) const {
  return compile_edit_prompt(_prompt, file_prefix, contents, file_suffix, user_input);
}

// Skips the summary call when old and new code differ only in surrounding whitespace, as "x = 1\n"
// and "x = 1" do. The title is requested either way, and replaces the step's name as a side
// effect.
asio::awaitable<std::string> DefaultModelEditCodeStep::describe(std::shared_ptr<Models> models) {
  if (!models || !models->medium) throw std::runtime_error("No medium model is configured");
  std::string text;
  if (strip_utf8(_previous_contents) == strip_utf8(_new_contents)) {
    text = "No edits were made";
  } else {
    text = co_await models->medium->complete(edit_summary_prompt(_previous_contents, _new_contents, user_input),
                                             std::nullopt, RequestArgs());
  }
  const std::string title =
      co_await models->medium->complete(edit_title_prompt(user_input), std::nullopt, RequestArgs());
  name = remove_quotes_and_escapes(title);
  co_return remove_quotes_and_escapes(text);
}

asio::awaitable<ObservationPtr> DefaultModelEditCodeStep::run(AbstractTavrelSDK& sdk) {
  co_await sdk.update_ui();
  IdePtr ide = sdk.ide();
  // Every range is read before the first one is edited.
  std::vector<RangeInFileWithContents> rifs;
  for (const RangeInFile& r : range_in_files) {
    // Widened before the read, so that the range and the contents stored with it cover the same
    // lines.
    RangeInFile whole_lines(r.filepath, r.range.to_full_lines());
    std::string contents = co_await ide->readRangeInFile(whole_lines);
    rifs.emplace_back(whole_lines.filepath, whole_lines.range, std::move(contents));
  }
  for (RangeInFileWithContents& rif : rifs) {
    // With the error code, a failing check does not throw a filesystem error but counts as a
    // missing file and gives the message below. Ranges handled earlier keep their edits.
    std::error_code ec;
    if (!std::filesystem::exists(rif.filepath, ec)) {
      const std::string message = "The file " + rif.filepath + " does not exist. Please save it first.";
      throw TavrelCustomException(message, message);
    }
    co_await ide->setFileOpen(rif.filepath);
    co_await ide->setSuggestionsLocked(rif.filepath, true);
    // The file is unlocked however the range ends, a failed stream included,
    // so the user is never left with a file the IDE refuses to change.
    std::exception_ptr failure;
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and unlocking has to be awaited.
    try {
      co_await stream_rif(rif, sdk);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A second failure is only logged, so the caller sees the one that ended the edit.
      try {
        co_await ide->setSuggestionsLocked(rif.filepath, false);
      } catch (const std::exception& e) {
        logger().warning("Could not unlock " + rif.filepath + " after a failed edit: " + e.what());
      }
      std::rethrow_exception(failure);
    }
    co_await ide->setSuggestionsLocked(rif.filepath, false);
  }
  co_return nullptr;
}

// Takes the range by value: get_prompt_parts trims this copy and leaves the list in run alone. The
// order is save, read, build the prompt, stream, then record the result.
asio::awaitable<void> DefaultModelEditCodeStep::stream_rif(RangeInFileWithContents rif, AbstractTavrelSDK& sdk) {
  IdePtr ide = sdk.ide();
  // Saved before it is read, so that the prompt is built on the file's current text.
  co_await ide->saveFile(rif.filepath);
  const std::string full_file_contents = co_await ide->readFile(rif.filepath);

  PromptParts parts = co_await get_prompt_parts(rif, sdk, full_file_contents);
  // Code indented by four spaces throughout goes into the prompt starting at column zero, and the
  // four spaces are handed to the filter.
  const auto [dedented, common_whitespace] = dedent_and_get_common_whitespace(parts.contents);
  const std::string prompt = compile_prompt(parts.file_prefix, dedented, parts.file_suffix);
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  ChatMessages messages;
  // A GGML model gets just the code and the request; the file's surroundings and the chat context
  // are left out.
  if (is_ggml_model(*parts.model)) {
    messages = ggml_edit_messages(rif.contents, user_input);
  } else {
    ChatMessages context = co_await sdk.get_chat_context();
    messages = edit_messages(std::move(context), prompt, user_input);
  }

  // Stays null for an empty range. Otherwise it is a view into rif.contents, which must not change
  // while the filter is in use.
  std::optional<std::string_view> original;
  if (!rif.contents.empty()) original = rif.contents;
  EditStreamFilter filter(split_lf(full_file_contents), split_lines(parts.file_prefix).size(), parts.file_suffix,
                          original, common_whitespace);
  LiveDiff diff(full_file_contents, rif.range.start.line, rif.range.end.line, rif.contents);
  // Taken once, so that all diffs of this range carry the same step index even if the history
  // moves on during the stream.
  const std::int64_t step_index = sdk.history()->current_index;

  RequestArgs args;
  args["temperature"] = static_cast<double>(sdk.config()->temperature);
  args["max_tokens"] = parts.max_tokens;
  ChatStreamPtr stream = parts.model->stream_chat(std::move(messages), std::move(args));

  bool deleted = false;
  std::exception_ptr failure;
  try {
    // Stops asking for more once the model starts to repeat the code after the range; a null piece
    // is the normal end.
    while (!filter.repeating_file_suffix()) {
      std::optional<ChatDelta> piece = co_await stream->next();
      if (!piece) break;
      // Asked after each piece and before it is shown, so a deleted step puts up no further diff.
      if (sdk.step_was_deleted(*this)) {
        deleted = true;
        break;
      }
      const auto content = piece->find("content");
      // Pieces without text, such as one with only a role, are skipped.
      if (content == piece->end() || !content->value().is_string()) continue;
      filter.feed(content->value().as_string());
      const std::string in_progress = filter.line_in_progress();
      co_await ide->showDiff(rif.filepath, diff.update(filter.lines(), &in_progress, false), step_index);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached from each way out of the loop, so the stream is closed before a failure is rethrown or
  // a deleted step returns.
  stream->close();
  if (failure) std::rethrow_exception(failure);
  if (deleted) co_return;

  filter.finish();
  co_await ide->showDiff(rif.filepath, diff.update(filter.lines(), nullptr, true), step_index);

  // Overwritten for each range, so describe compares the last finished one, while
  // _prompt_and_completion collects them all.
  _previous_contents = rif.contents;
  _new_contents = join(filter.lines(), "\n");
  _prompt_and_completion += prompt + _new_contents;
}

}  // namespace tavrel
