#pragma once
// Applies a search-and-replace edit written by a model ({old_text, new_text})
// to a file's text. Models copy the lines they mean to change imperfectly
// (indentation shifted, trailing spaces, a word misremembered), so the match
// relaxes in three levels, and refuses rather than guesses: a match must be
// the only one at the level that found it. Every refusal says why in words a
// model and a person can act on (the candidates' lines, or the closest
// region), because the message is the model's only chance to try again.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

enum class EditMatchLevel {
  Exact,       // old_text occurs as written (line ends aside)
  Whitespace,  // the same lines once indentation and trailing spaces are ignored
  Fuzzy,       // first and last lines agree, the region is at least 90 % similar
};

struct TextEditOutcome {
  bool applied = false;
  std::string text;   // the whole new text when applied
  std::string error;  // why not, when not applied
  EditMatchLevel level = EditMatchLevel::Exact;
  std::size_t first_line = 0;  // 1-based lines of the region replaced, when applied
  std::size_t last_line = 0;
};

// Replaces the one region of `text` that `old_text` designates by `new_text`.
// The replacement takes the file's line ends (LF or CR LF) and, when the
// region was found with its indentation ignored, is shifted by the difference
// between the region's indentation and old_text's, in the file's tabs or
// spaces.
TextEditOutcome apply_text_edit(std::string_view text, std::string_view old_text, std::string_view new_text);

}  // namespace tavrel
