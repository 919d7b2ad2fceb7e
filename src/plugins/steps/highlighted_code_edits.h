#pragma once
// The texts and edits of the highlighted-code steps, apart from the IDE: the
// prompts, the parsing of a reply of replacements, and where an edit lands.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/filesystem_edits.h"
#include "models/range_in_file.h"

namespace tavrel {

// Whether `filepath` lies directly in ~/.tavrel/diffs, where the IDE keeps
// proposed changes waiting for the user's answer.
bool is_in_diffs_folder(const std::string& filepath);

// The prompt of FasterEditHighlightedCodeStep with the code and request filled in.
std::string faster_edit_prompt(std::string_view encoded_code, std::string_view user_input);

// One replacement of the model's reply: FILEPATH, REPLACE_ME, REPLACE_WITH.
struct ReplacementInstruction {
  std::string filepath;
  std::optional<std::string> to_replace;
  std::optional<std::string> replacement;
};
std::vector<ReplacementInstruction> parse_replacement_reply(std::string_view reply);

// The file edit of an instruction, located in the contents of the range sent
// for its file and moved to positions in the file. Throws TavrelCustomException
// for a file that was not sent or an instruction without text to replace, and
// std::invalid_argument ("Snippet not found in content") for a text not found.
std::shared_ptr<FileEdit> replacement_to_file_edit(const ReplacementInstruction& instruction,
                                                   const std::map<std::string, RangeInFileWithContents>& sent);

// The file's text before and after the one occurrence of `contents`; throws
// TavrelCustomException when the highlighted text is empty, missing or found
// more than once.
std::pair<std::string, std::string> split_file_at_highlight(std::string_view file, std::string_view contents,
                                                            const std::string& filepath);

// The request of SolveTracebackStep; "{code}" is kept for the editing step.
std::string solve_traceback_request(std::string_view full_traceback);

}  // namespace tavrel
