/*
 * Prepares edits of highlighted code and reads the model's replies. faster_edit_prompt states a
 * plain-text replacement format, parse_replacement_reply reads that format back, and
 * replacement_to_file_edit turns a parsed instruction into a FileEdit with positions in the whole
 * file. split_file_at_highlight instead locates a highlight by its text, and the remaining
 * functions test a path and word a request about a traceback. What cannot be placed is reported by
 * throwing TavrelCustomException with a message and a title.
 */
#include "plugins/steps/highlighted_code_edits.h"

#include <filesystem>
#include <stdexcept>

#include "core/step.h"
#include "libs/constants/constants.h"
#include "libs/util/paths.h"
#include "libs/util/text/text.h"
#include "models/range.h"

namespace tavrel {

// Compares paths as text, without following links or asking whether the file exists. The file must
// sit directly in the folder: "diffs/a.py" there matches, "diffs/sub/a.py" does not.
bool is_in_diffs_folder(const std::string& filepath) {
  namespace fs = std::filesystem;
  const fs::path diffs = fs::path(getHomeFolderPath()) / TAVREL_GLOBAL_FOLDER / "diffs";
  return fs::path(filepath).parent_path().lexically_normal() == diffs.lexically_normal();
}

// The keywords FILEPATH, REPLACE_ME and REPLACE_WITH are the ones parse_replacement_reply compares
// with, so a change here must be made there as well.
std::string faster_edit_prompt(std::string_view encoded_code, std::string_view user_input) {
  std::string prompt =
      "You will be given code to edit in order to perfectly satisfy the user request. All the changes you make must "
      "be described as replacements, which you should format in the following way:\n"
      "FILEPATH\n"
      "<FILE_TO_EDIT>\n"
      "REPLACE_ME\n"
      "<CODE_TO_REPLACE>\n"
      "REPLACE_WITH\n"
      "<CODE_TO_REPLACE_WITH>\n"
      "\n"
      "where <CODE_TO_REPLACE> and <CODE_TO_REPLACE_WITH> can be multiple lines, but should be the mininum needed to "
      "make the edit. Be sure to maintain existing whitespace at the start of lines.\n"
      "\n"
      "For example, if you want to replace the code `x = 1` with `x = 2` in main.py, you would write:\n"
      "FILEPATH\n"
      "main.py\n"
      "REPLACE_ME\n"
      "x = 1\n"
      "REPLACE_WITH\n"
      "x = 2\n"
      "If you wanted to delete the code\n"
      "```\n"
      "def sum(a, b):\n"
      "    return a + b\n"
      "```\n"
      "in main.py, you would write:\n"
      "FILEPATH\n"
      "main.py\n"
      "REPLACE_ME\n"
      "def sum(a, b):\n"
      "    return a + b\n"
      "REPLACE_WITH\n"
      "\n"
      "You may need to make multiple edits; respond with exactly as many as needed.\n"
      "\n"
      "Below is the code before changes:\n"
      "\n";
  prompt.append(encoded_code);
  prompt.append("\n\nThis is the user request: \"");
  prompt.append(user_input);
  prompt.append("\"\nHere is the description of changes to make:\n");
  return prompt;
}

// A keyword counts when it is the entire line; other lines belong to the section opened last. The
// lines FILEPATH, main.py, REPLACE_ME, x = 1, REPLACE_WITH, x = 2 give one edit of main.py from "x
// = 1" to "x = 2".
std::vector<ReplacementInstruction> parse_replacement_reply(std::string_view reply) {
  enum class State { FilePath, ReplaceMe, ReplaceWith };
  struct Pending {
    std::string filepath;
    // Tells a REPLACE_ME section without lines from a missing one: the first gives an empty text,
    // the second leaves `to_replace` unset, which replacement_to_file_edit rejects.
    bool has_replace_me = false;
    std::vector<std::string_view> to_replace, replacement;
  };
  std::vector<ReplacementInstruction> edits;
  Pending current;
  auto finish = [&] {
    // The first FILEPATH line calls this before anything has been gathered, and that empty start
    // must not become an edit.
    if (current.filepath.empty()) return;
    ReplacementInstruction edit;
    edit.filepath = current.filepath;
    if (current.has_replace_me) edit.to_replace = join(current.to_replace, "\n");
    if (!current.replacement.empty()) edit.replacement = join(current.replacement, "\n");
    edits.push_back(std::move(edit));
  };
  State state = State::FilePath;
  for (std::string_view line : split_lf(reply)) {
    if (line == "FILEPATH") {
      finish();
      // Starts from a fresh record so that no lines of the previous edit carry over.
      current = Pending();
      state = State::FilePath;
    } else if (line == "REPLACE_ME") {
      current.has_replace_me = true;
      state = State::ReplaceMe;
    } else if (line == "REPLACE_WITH") {
      state = State::ReplaceWith;
    } else if (state == State::FilePath) {
      current.filepath = std::string(line);
    } else if (state == State::ReplaceMe) {
      current.to_replace.push_back(line);
    } else {
      current.replacement.push_back(line);
    }
  }
  // The last edit has no FILEPATH line after it to close it, so it is added here.
  finish();
  return edits;
}

std::shared_ptr<FileEdit> replacement_to_file_edit(const ReplacementInstruction& instruction,
                                                   const std::map<std::string, RangeInFileWithContents>& sent) {
  // The path must equal a key of `sent` character for character, which confines edits to the files
  // the model was shown.
  const auto it = sent.find(instruction.filepath);
  if (it == sent.end())
    throw TavrelCustomException("The model proposed a change to " + instruction.filepath +
                                    ", which is not part of the code it was given.",
                                "Edit outside the code sent");
  if (!instruction.to_replace)
    throw TavrelCustomException("The model proposed a change to " + instruction.filepath +
                                    " without saying which code to replace (no REPLACE_ME section).",
                                "Incomplete edit");
  const RangeInFileWithContents& rif = it->second;
  Range found = Range::from_lines_snippet_in_file(rif.contents, *instruction.to_replace);
  // Found in the range's contents, which begin at the range's start: move the
  // lines down by its start line, and the first line right by its start column.
  const Position& origin = rif.range.start;
  if (found.start.line == 0) found.start.character += origin.character;
  if (found.end.line == 0) found.end.character += origin.character;
  found.start.line += origin.line;
  found.end.line += origin.line;
  // An instruction without replacement lines becomes an empty string, which deletes the code
  // found.
  return std::make_shared<FileEdit>(instruction.filepath, found, instruction.replacement.value_or(""));
}

// Requires the highlight to occur exactly once, so the two returned pieces with `contents` between
// them give back the file: "abc" split at "b" returns "a" and "c".
std::pair<std::string, std::string> split_file_at_highlight(std::string_view file, std::string_view contents,
                                                            const std::string& filepath) {
  // An empty text would be found at offset 0 of any file, so it has to be refused before the
  // search.
  if (contents.empty())
    throw TavrelCustomException("The highlighted code in " + filepath +
                                    " is empty. Please highlight the code to edit and try again.",
                                "No Code Selected");
  const std::size_t at = file.find(contents);
  if (at == std::string_view::npos)
    throw TavrelCustomException("The highlighted code was not found in " + filepath +
                                    ". Please highlight it again and try again.",
                                "Highlighted code not found");
  // Searching from one byte further on, not from the end of the match, also finds overlapping
  // occurrences: "aa" in "aaa" is found at 0 and again at 1.
  if (file.find(contents, at + 1) != std::string_view::npos)
    throw TavrelCustomException("The highlighted code occurs more than once in " + filepath +
                                    ", so the place to edit is ambiguous. Please highlight a longer piece of code.",
                                "Ambiguous selection");
  return {std::string(file.substr(0, at)), std::string(file.substr(at + contents.size()))};
}

// The padding goes before the first line of the traceback, and its other lines are kept as given.
// The text "{code}" is put in literally; nothing is substituted for it here.
std::string solve_traceback_request(std::string_view full_traceback) {
  const std::string pad(16, ' ');
  std::string text = "I ran into this problem with my Python code:\n\n";
  text.append(pad).append(full_traceback).append("\n\n");
  text.append(pad).append("Below are the files that might need to be fixed:\n\n");
  text.append(pad).append("{code}\n\n");
  text.append(pad).append("This is what the code should be in order to avoid the problem:\n");
  return text;
}

}  // namespace tavrel
