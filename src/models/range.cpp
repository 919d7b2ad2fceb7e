/*
 * Converts spans between line/character places, code point indices and matched text. Indices count
 * code points while a search in the text gives byte offsets, so those are converted before
 * Position does the line counting. The whole-file and full-line spans end at character 0 of the
 * line after the last one covered. Of the two snippet searches, one needs the exact text and the
 * other compares line by line, ignoring whitespace around each line.
 */
#include "models/range.h"

#include <stdexcept>

#include "libs/util/text/text.h"
#include "libs/util/text/unicode.h"  // strip_utf8: Python's str.strip()

namespace tavrel {

void Range::declare_fields(KindBuilder<Range>& k) {
  k.field(&Range::start, "start").required();
  k.field(&Range::end, "end").required();
}
TAVREL_DEFINE_KIND(Range, "models")

std::size_t Range::hash() const {
  std::size_t h = start.hash();
  return h ^ (end.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Range Range::union_with(const Range& other) const {
  return Range(std::min(start, other.start), std::max(end, other.end));
}

std::pair<std::size_t, std::size_t> Range::indices_in_string(std::string_view text) const {
  auto lines = split_lines(text);
  if (lines.empty()) return {0, 0};
  auto index_of = [&](const Position& p) {
    std::size_t index = 0;
    for (std::int64_t i = 0; i < p.line && i < static_cast<std::int64_t>(lines.size()); ++i)
      index += cp_length(lines[static_cast<std::size_t>(i)]) + 1;
    return index + static_cast<std::size_t>(p.character);
  };
  return {index_of(start), index_of(end)};
}

// Ranges that merely touch count as overlapping: 0:0-0:3 and 0:3-0:5 meet at 0:3, and neither
// comparison is strict enough to part them.
bool Range::overlaps_with(const Range& other) const { return !(end < other.start || start > other.end); }

// An end already at character 0 still moves on by a line: 1:4-3:0 becomes 1:0-4:0.
Range Range::to_full_lines() const { return Range(Position(start.line, 0), Position(end.line + 1, 0)); }

Range Range::from_indices(std::string_view text, std::size_t start_index, std::size_t end_index) {
  return Range(Position::from_index(text, start_index), Position::from_index(text, end_index));
}

Range Range::from_shorthand(std::int64_t start_line, std::int64_t start_char, std::int64_t end_line,
                            std::int64_t end_char) {
  return Range(Position(start_line, start_char), Position(end_line, end_char));
}

Range Range::from_entire_file(std::string_view content) {
  auto lines = split_lines(content);
  if (lines.empty()) return Range(Position(0, 0), Position(0, 0));
  return Range(Position(0, 0), Position(static_cast<std::int64_t>(lines.size()), 0));
}

Range Range::from_snippet_in_file(std::string_view content, std::string_view snippet) {
  auto at = content.find(snippet);
  if (at == std::string_view::npos) throw std::invalid_argument("Snippet not found in content");
  // find() gives a byte offset: with a two-byte "é" alone before the snippet, `at` is 2 but
  // start_index is 1.
  std::size_t start_index = cp_length(content.substr(0, at));
  return from_indices(content, start_index, start_index + cp_length(snippet));
}

Range Range::from_lines_snippet_in_file(std::string_view content, std::string_view snippet) {
  auto content_lines = split_lines(content);
  auto snippet_lines = split_lines(snippet);
  // The loop below reads snippet_lines[sought] and size() - 1, which need at least one line.
  if (snippet_lines.empty()) throw std::invalid_argument("Snippet not found in content");
  std::size_t sought = 0;
  for (std::size_t i = 0; i < content_lines.size(); ++i) {
    if (strip_utf8(content_lines[i]) == strip_utf8(snippet_lines[sought])) {
      if (sought == snippet_lines.size() - 1) {
        // i is the last matched line: three snippet lines ending at i = 5 start at 5 + 1 - 3 = 3.
        // The end uses that line's unstripped length, so its trailing spaces are inside the range.
        std::size_t start_line = i + 1 - snippet_lines.size();
        return Range(Position(static_cast<std::int64_t>(start_line), 0),
                     Position(static_cast<std::int64_t>(i), static_cast<std::int64_t>(cp_length(content_lines[i]))));
      }
      ++sought;
    } else {
      sought = 0;
    }
  }
  throw std::invalid_argument("Snippet not found in content");
}

}  // namespace tavrel
