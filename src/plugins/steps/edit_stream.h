#pragma once
// The streaming half of the model-driven code edit: the model's answer, in
// pieces, becomes the lines that replace the edited range, and after every
// piece the whole proposed file goes to the IDE as a live diff.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/util/diff/sequence_matcher.h"

namespace tavrel {

// The model closed the code it was asked for.
bool is_end_line(std::string_view line);
// Tags and code fences the model should not have written.
bool line_to_be_ignored(std::string_view line);

// Turns the pieces of one range's answer into lines, filtering out tags,
// fences, an echo of the file's beginning and a repetition of the code that
// follows the range.
class EditStreamFilter {
 public:
  // `full_file_lines`: the file's LF pieces as read at the start (views into
  // a text that outlives the filter);
  // `prefix_line_count`: lines of the prompt's file prefix; `file_suffix`: the
  // prompt's file suffix; `original_contents`: the code to edit (none when
  // empty); `common_whitespace`: put in front of every line the model writes.
  EditStreamFilter(std::vector<std::string_view> full_file_lines, std::size_t prefix_line_count,
                   std::string_view file_suffix, std::optional<std::string_view> original_contents,
                   std::string common_whitespace);

  // Takes the "content" of one piece.
  void feed(std::string_view content);
  // Once set, no further piece is to be read.
  bool repeating_file_suffix() const { return repeating_file_suffix_; }
  // Adds the pending unfinished line, unless it is a tag; call once the
  // stream has ended.
  void finish();

  // The lines accepted so far, each with the common indentation in front.
  // The list only grows.
  const std::vector<std::string>& lines() const { return lines_; }
  // The line being written, as the live diff shows it.
  std::string line_in_progress() const;
  const std::string& common_whitespace() const { return common_whitespace_; }

 private:
  void take_line(std::string_view raw, bool& drop_rest);

  std::vector<std::string_view> full_file_lines_;
  std::size_t prefix_line_count_;
  std::string line_below_highlighted_range_;  // stripped
  std::optional<std::string> first_original_line_;  // stripped
  std::string common_whitespace_;

  std::vector<std::string> lines_;
  std::string unfinished_line_;
  std::size_t completion_lines_covered_ = 0;
  std::size_t lines_of_prefix_copied_ = 0;
  bool repeating_file_suffix_ = false;
};

// The proposed text of the file for the lines written so far, with the old
// lines not yet rewritten shown below them while the answer streams.
class LiveDiff {
 public:
  // `full_file_contents`: the file as read at the start; the range covers the
  // whole lines [start_line, end_line); `old_contents`: the code to edit
  // (the prompt's trimmed code, with its indentation).
  LiveDiff(std::string_view full_file_contents, std::int64_t start_line, std::int64_t end_line,
           std::string old_contents);

  // The proposed text for `lines` followed by `in_progress` when given.
  // Between calls `lines` may only grow (the filter's list does). The text is
  // valid until the next call.
  const std::string& update(const std::vector<std::string>& lines, const std::string* in_progress, bool final);

  // The old lines the last update showed below the written ones.
  std::vector<std::string_view> lines_to_display() const;

 private:
  // Whether the decoded entry is similar enough to old line `old_index`.
  bool similar(std::size_t old_index);
  // The count of rewritten old lines after matching `entry` from `count` on.
  std::size_t match_entry(std::string_view entry, std::size_t count);

  std::string prefix_text_;  // the prefix lines, each followed by LF
  std::string suffix_text_;  // the suffix lines joined with LF
  std::string old_contents_;
  std::vector<std::size_t> old_starts_;  // byte offset of each old line
  std::vector<std::u32string> old_decoded_;
  std::vector<bool> old_blank_;

  std::string accepted_text_;  // the lines seen so far, joined with LF
  std::size_t accepted_count_ = 0;
  std::size_t matched_lines_ = 0;          // lines matched against the old ones so far
  std::size_t rewritten_after_lines_ = 0;  // the count of rewritten old lines after them
  std::optional<std::size_t> display_from_;   // first old line shown, none when none are

  SequenceMatcher matcher_;
  std::u32string entry_decoded_;
  std::string text_;
};

// Similarity of a written line to an old line, as the live diff uses it.
inline constexpr double LINE_SIMILARITY_THRESHOLD = 0.7;

}  // namespace tavrel
