/*
 * Cuts the text into line views, narrows one shared margin over the non-blank lines, then joins
 * the lines with that margin removed.
 */
#include "plugins/steps/dedent.h"

#include <optional>
#include <vector>

namespace tavrel {

namespace {
bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }
}  // namespace

std::string dedent(std::string_view text) {
  std::vector<std::string_view> lines;
  // Text ending in LF yields a last empty piece, so "a\n" becomes "a" and "", and the join
  // restores the LF.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<std::string_view> margin;
  for (std::string_view line : lines) {
    if (blank(line)) continue;
    std::string_view indent = line.substr(0, line.find_first_not_of(" \t"));
    if (!margin) {
      margin = indent;
      continue;
    }
    // The margin can only shrink: four spaces against two spaces and a tab leaves two spaces, and
    // an unindented line leaves none.
    std::size_t common = 0;
    while (common < margin->size() && common < indent.size() && (*margin)[common] == indent[common]) ++common;
    margin = margin->substr(0, common);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view line = lines[i];
    if (blank(line)) continue;
    if (margin && line.starts_with(*margin)) line.remove_prefix(margin->size());
    out += line;
  }
  return out;
}

}  // namespace tavrel
