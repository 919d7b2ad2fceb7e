#pragma once
// Unified diffs of two texts, line for line what Python's difflib.unified_diff
// writes (without the file header): hunks of "@@ -a,b +c,d @@" with three
// lines of context.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

struct DiffLine {
  enum class Kind { Hunk, Context, Removed, Added };
  Kind kind;
  std::string text;  // with its leading "@@", " ", "-" or "+"
  bool operator==(const DiffLine&) const = default;
};

// The lines of a text cut at LF; a final LF starts no further line.
std::vector<std::string_view> diff_lines_of(std::string_view text);

std::vector<DiffLine> unified_diff(std::string_view before, std::string_view after, std::size_t context = 3);

// Lines added and removed.
struct DiffStats {
  std::size_t added = 0;
  std::size_t removed = 0;
};
DiffStats diff_stats(const std::vector<DiffLine>& diff);

}  // namespace tavrel::client
