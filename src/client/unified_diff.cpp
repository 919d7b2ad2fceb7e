/*
 * Compares two texts line by line and returns the changes as hunks. unified_diff() cuts both texts
 * into views, turns each line into one symbol and lets the matcher find the opcodes;
 * grouped_opcodes() trims these to hunks with context, and format_range() writes the ranges of
 * their headers. diff_stats() counts over the finished result.
 */
#include "client/unified_diff.h"

#include <algorithm>

#include <fmt/format.h>

#include "libs/util/diff/sequence_matcher.h"

namespace tavrel::client {

namespace {

// Lines count from 1 and a length of 1 is left out: 4 to 7 gives "5,3", 4 to 5 gives "5". An empty
// range names the line before it, so 4 to 4 gives "4,0".
std::string format_range(std::size_t start, std::size_t stop) {
  std::size_t beginning = start + 1;
  const std::size_t length = stop - start;
  if (length == 1) return fmt::format("{}", beginning);
  if (length == 0) beginning -= 1;
  return fmt::format("{},{}", beginning, length);
}

std::vector<std::vector<Opcode>> grouped_opcodes(std::vector<Opcode> codes, std::size_t n) {
  if (codes.empty()) codes.push_back({OpTag::Equal, 0, 1, 0, 1});
  if (codes.front().tag == OpTag::Equal) {
    auto& c = codes.front();
    // Keeps the last n lines before the first change; the test stops the unsigned i2 - n from
    // wrapping.
    c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
  }
  if (codes.back().tag == OpTag::Equal) {
    auto& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // With n = 3, an Equal run from 10 to 30 closes this group with 10 to 13 and opens the next
    // with 27 to 30; a run of 6 or fewer stays whole and joins both changes.
    if (c.tag == OpTag::Equal && c.i2 - c.i1 > 2 * n) {
      group.push_back({OpTag::Equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  // A lone Equal means no change: identical texts, and the placeholder for empty input, give no
  // hunk.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == OpTag::Equal)) groups.push_back(std::move(group));
  return groups;
}

}  // namespace

std::vector<std::string_view> diff_lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<DiffLine> unified_diff(std::string_view before, std::string_view after, std::size_t context) {
  const auto a = diff_lines_of(before);
  const auto b = diff_lines_of(after);
  // One interner serves both texts, so equal lines get equal symbols and opcode indexes fit a and
  // b.
  LineInterner interner;
  interner.reserve(a.size() + b.size());
  const std::u32string sa = interner.intern_all(a);
  const std::u32string sb = interner.intern_all(b);
  SequenceMatcher matcher;
  matcher.set_seqs(sa, sb);
  std::vector<DiffLine> out;
  for (const auto& group : grouped_opcodes(matcher.get_opcodes(), context)) {
    out.push_back({DiffLine::Kind::Hunk, fmt::format("@@ -{} +{} @@", format_range(group.front().i1, group.back().i2),
                                                     format_range(group.front().j1, group.back().j2))});
    for (const Opcode& c : group) {
      if (c.tag == OpTag::Equal) {
        for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back({DiffLine::Kind::Context, " " + std::string(a[i])});
        continue;
      }
      if (c.tag == OpTag::Replace || c.tag == OpTag::Delete)
        for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back({DiffLine::Kind::Removed, "-" + std::string(a[i])});
      if (c.tag == OpTag::Replace || c.tag == OpTag::Insert)
        for (std::size_t j = c.j1; j < c.j2; ++j) out.push_back({DiffLine::Kind::Added, "+" + std::string(b[j])});
    }
  }
  return out;
}

DiffStats diff_stats(const std::vector<DiffLine>& diff) {
  DiffStats s;
  for (const auto& l : diff) {
    // A replaced line counts on both sides.
    if (l.kind == DiffLine::Kind::Added) ++s.added;
    if (l.kind == DiffLine::Kind::Removed) ++s.removed;
  }
  return s;
}

}  // namespace tavrel::client
