/*
 * Turns a streamed model answer into replacement lines and into the file text to preview.
 * EditStreamFilter::feed collects pieces until a line is complete and take_line then drops or
 * accepts it; finish adds what is left at the end of the stream. The growing list from lines(),
 * with line_in_progress() if wanted, is the input of LiveDiff::update, which remembers how much of
 * it has been handled. Both classes therefore depend on accepted lines not being changed or
 * removed.
 */
#include "plugins/steps/edit_stream.h"

#include <algorithm>

#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"

namespace tavrel {

namespace {

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

}  // namespace

// Searches within the line, because take_line has already put the common indentation in front of
// it.
bool is_end_line(std::string_view line) {
  return contains(line, "</modified_code_to_edit>") || contains(line, "</code_to_edit>");
}

// Matching by containment also catches a fence with a language name, such as "```python". The
// closing code_to_edit tag is absent from the list because is_end_line handles it.
bool line_to_be_ignored(std::string_view line) {
  static constexpr std::string_view ignored[] = {
      "```",          "<modified_code_to_edit>", "<file_prefix>",   "</file_prefix>", "<file_suffix>",
      "</file_suffix>", "<user_request>",        "</user_request>", "<code_to_edit>",
  };
  return std::any_of(std::begin(ignored), std::end(ignored), [&](std::string_view t) { return contains(line, t); });
}

// ---------------------------------------------------------------- filter

EditStreamFilter::EditStreamFilter(std::vector<std::string_view> full_file_lines, std::size_t prefix_line_count,
                                   std::string_view file_suffix, std::optional<std::string_view> original_contents,
                                   std::string common_whitespace)
    : full_file_lines_(std::move(full_file_lines)),
      prefix_line_count_(prefix_line_count),
      common_whitespace_(std::move(common_whitespace)) {
  // Takes the first non-blank line below the range: "\n\n    return x\nfoo" gives "return x". A
  // blank suffix gives an empty string, which the length test in take_line keeps from matching.
  std::string_view below = lstrip_utf8(file_suffix);
  below = below.substr(0, below.find('\n'));
  line_below_highlighted_range_ = std::string(strip_utf8(below));
  if (original_contents) {
    const std::string_view first = original_contents->substr(0, original_contents->find('\n'));
    first_original_line_ = std::string(strip_utf8(first));
  }
}

// Feeding "a\nb" and then "c\nd" takes the lines "a" and "bc" and leaves "d" pending. An empty
// piece leaves the pending text as it was.
void EditStreamFilter::feed(std::string_view content) {
  std::vector<std::string_view> parts = split_lf(content);
  // The first part completes the pending line; keep it alive while parts refer to it.
  std::string first = std::move(unfinished_line_);
  first.append(parts.front());
  parts.front() = first;
  std::string next_unfinished;
  if (!content.empty() && content.back() == '\n') {
    parts.pop_back();
  } else {
    // Copied because the last part may be a view into `first`, which is local to this call.
    next_unfinished = std::string(parts.back());
    parts.pop_back();
  }
  bool drop_rest = false;
  for (std::string_view raw : parts) {
    take_line(raw, drop_rest);
    if (drop_rest) break;
  }
  unfinished_line_ = std::move(next_unfinished);
}

// The order of the tests matters: tags are sorted out before any comparison with the file, and a
// line is stored only after passing them all. `drop_rest` covers the complete lines left in this
// piece, while repeating_file_suffix_ lasts beyond it.
void EditStreamFilter::take_line(std::string_view raw, bool& drop_rest) {
  std::string line = common_whitespace_;
  line.append(rstrip_utf8(raw));
  if (is_end_line(line)) {
    drop_rest = true;
    return;
  }
  if (line_to_be_ignored(line)) return;
  // An echo must begin before any line is accepted, and is compared from the top of the file. With
  // a prefix of "import os" and "import sys", an answer repeating both loses both, and the next
  // line is kept because the count has reached prefix_line_count_.
  if ((lines_of_prefix_copied_ > 0 || completion_lines_covered_ == 0) && lines_of_prefix_copied_ < prefix_line_count_ &&
      lines_of_prefix_copied_ < full_file_lines_.size() && line == full_file_lines_[lines_of_prefix_copied_]) {
    ++lines_of_prefix_copied_;
    return;
  }
  // Short lines such as "}" or "pass" recur in ordinary code, so at least five characters are
  // needed to count as a repetition. A line equal to the first original one is exempt, since the
  // model may just be rewriting it.
  const std::string_view stripped = strip_utf8(line);
  if (stripped == line_below_highlighted_range_ && cp_length(stripped) > 4 &&
      (!first_original_line_ || stripped != *first_original_line_)) {
    repeating_file_suffix_ = true;
    drop_rest = true;
    return;
  }
  lines_.push_back(std::move(line));
  ++completion_lines_covered_;
}

void EditStreamFilter::finish() {
  if (unfinished_line_.empty() || line_to_be_ignored(unfinished_line_) || is_end_line(unfinished_line_)) return;
  lines_.push_back(common_whitespace_ + unfinished_line_);
  // Clearing keeps a second call from adding the line again and line_in_progress from showing it
  // twice.
  unfinished_line_.clear();
}

std::string EditStreamFilter::line_in_progress() const {
  // A leading "<" may be the start of a tag still arriving, so just the indentation is shown until
  // the line is complete.
  if (!unfinished_line_.empty() && unfinished_line_.front() == '<') return common_whitespace_;
  return common_whitespace_ + unfinished_line_;
}

// ---------------------------------------------------------------- live diff

LiveDiff::LiveDiff(std::string_view full_file_contents, std::int64_t start_line, std::int64_t end_line,
                   std::string old_contents)
    : old_contents_(std::move(old_contents)) {
  const std::vector<std::string_view> lines = split_lf(full_file_contents);
  const auto n = static_cast<std::int64_t>(lines.size());
  const auto s = std::clamp<std::int64_t>(start_line, 0, n);
  const auto t = std::clamp<std::int64_t>(end_line, s, n);
  // Lines are views into the text, so runs of whole lines are slices of it.
  auto offset_of = [&](std::int64_t i) {
    return static_cast<std::size_t>(lines[static_cast<std::size_t>(i)].data() - full_file_contents.data());
  };
  if (s > 0) {
    // The break is added by hand, so the prefix ends with one even if its last line had none. For
    // "a\nb\nc" and the range [1, 2), the prefix is "a\n" and the suffix "c".
    const std::size_t end_of_prefix = offset_of(s - 1) + lines[static_cast<std::size_t>(s - 1)].size();
    prefix_text_.assign(full_file_contents.substr(0, end_of_prefix)).push_back('\n');
  }
  if (t < n) suffix_text_.assign(full_file_contents.substr(offset_of(t)));

  std::size_t at = 0;
  for (std::string_view old : split_lf(old_contents_)) {
    old_starts_.push_back(at);
    // The extra 1 is the LF that the split removed: "ab\ncd" starts its lines at 0 and 3.
    at += old.size() + 1;
    old_decoded_.push_back(decode_utf8(old));
    old_blank_.push_back(is_blank_utf8(old));
  }
}

// With lengths 3 and 10 the ratio cannot exceed 6 / 13, about 0.46, so the matcher is not run. Two
// empty lines return false before the division.
bool LiveDiff::similar(std::size_t old_index) {
  const std::u32string& old = old_decoded_[old_index];
  const std::size_t la = entry_decoded_.size();
  const std::size_t lb = old.size();
  // The ratio is at most what the shorter line allows; skip the matcher when
  // even that is not enough. The answer is the same.
  if (la + lb == 0 || 2.0 * static_cast<double>(std::min(la, lb)) / static_cast<double>(la + lb) <=
                          LINE_SIMILARITY_THRESHOLD)
    return false;
  matcher_.set_seqs(entry_decoded_, old);
  // quick_ratio is a cheaper upper bound of ratio, so it goes first.
  return matcher_.quick_ratio() > LINE_SIMILARITY_THRESHOLD && matcher_.ratio() > LINE_SIMILARITY_THRESHOLD;
}

// A match at index i counts the old lines before it as rewritten too: from count 1, a match at
// index 3 returns 4. Without a match the count stays as it was.
std::size_t LiveDiff::match_entry(std::string_view entry, std::size_t count) {
  decode_utf8_into(entry, entry_decoded_);
  for (std::size_t i = count; i < old_decoded_.size(); ++i) {
    if (!old_blank_[i] && similar(i)) return i + 1;
  }
  return count;
}

const std::string& LiveDiff::update(const std::vector<std::string>& lines, const std::string* in_progress,
                                    bool final) {
  for (; accepted_count_ < lines.size(); ++accepted_count_) {
    if (accepted_count_ > 0) accepted_text_.push_back('\n');
    accepted_text_.append(lines[accepted_count_]);
  }
  const std::size_t entries = lines.size() + (in_progress ? 1 : 0);

  if (final) {
    display_from_.reset();
  } else if (entries >= 2 && (in_progress ? in_progress->empty() : lines.back().empty())) {
    // The completion ends with an LF: match the entries against the old lines
    // afresh. Lines only grow, so the count over them is carried on.
    for (; matched_lines_ < lines.size(); ++matched_lines_)
      rewritten_after_lines_ = match_entry(lines[matched_lines_], rewritten_after_lines_);
    display_from_ = in_progress ? match_entry(*in_progress, rewritten_after_lines_) : rewritten_after_lines_;
  }

  text_.clear();
  text_.reserve(prefix_text_.size() + accepted_text_.size() + old_contents_.size() + suffix_text_.size() + 256);
  text_.append(prefix_text_).append(accepted_text_);
  if (in_progress) {
    if (!lines.empty()) text_.push_back('\n');
    text_.append(*in_progress);
  }
  text_.push_back('\n');
  // The index equals the number of old lines once the last one is matched; nothing is left to show
  // then, and old_starts_ has no such entry.
  if (display_from_ && *display_from_ < old_starts_.size()) {
    text_.append(old_contents_, old_starts_[*display_from_], std::string::npos).push_back('\n');
  }
  text_.append(suffix_text_);
  return text_;
}

// The views point into old_contents_, so they must not outlive this object. The list is empty
// after a final update.
std::vector<std::string_view> LiveDiff::lines_to_display() const {
  std::vector<std::string_view> out;
  if (!display_from_) return out;
  const std::vector<std::string_view> old = split_lf(old_contents_);
  for (std::size_t i = *display_from_; i < old.size(); ++i) out.push_back(old[i]);
  return out;
}

}  // namespace tavrel
