/*
 * Ties a range to a file path, and optionally to its text, and merges two such pieces of the same
 * file. union_with() orders the pieces by start, drops lines from the tail of the earlier one
 * according to where the later one begins, and joins what is left with the later text. The cut is
 * worked out from line numbers alone, so contents has to hold whole lines that agree with the
 * range.
 */
#include "models/range_in_file.h"

#include <stdexcept>
#include <vector>

#include "libs/util/text/text.h"

namespace tavrel {

void RangeInFile::declare_fields(KindBuilder<RangeInFile>& k) {
  k.field(&RangeInFile::filepath, "filepath").required();
  k.field(&RangeInFile::range, "range").required();
}
TAVREL_DEFINE_KIND(RangeInFile, "models")

void RangeInFileWithContents::declare_fields(KindBuilder<RangeInFileWithContents>& k) {
  k.field(&RangeInFileWithContents::contents, "contents").required();
}
// make_kind() starts from a copy of the base kind's fields, so only contents is declared here.
TAVREL_DEFINE_KIND(RangeInFileWithContents, "models")

namespace {
std::size_t combine(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
}  // namespace

std::size_t RangeInFile::hash() const { return combine(std::hash<std::string>{}(filepath), range.hash()); }

std::size_t RangeInFileWithContents::hash() const {
  return combine(RangeInFile::hash(), std::hash<std::string>{}(contents));
}

std::shared_ptr<RangeInFile> RangeInFile::from_entire_file(std::string filepath, std::string_view content) {
  // This range ends at the start of the line after the last: for "a\nbc" at 2:0, while the variant
  // with contents ends at 1:2, just after the last character.
  return std::make_shared<RangeInFile>(std::move(filepath), Range::from_entire_file(content));
}

std::shared_ptr<RangeInFileWithContents> RangeInFileWithContents::from_entire_file(std::string filepath,
                                                                                   std::string_view content) {
  const auto lines = split_lines(content);
  if (lines.empty()) return std::make_shared<RangeInFileWithContents>(std::move(filepath), Range(), "");
  const Range range(Position(0, 0), Position(static_cast<std::int64_t>(lines.size()) - 1,
                                             static_cast<std::int64_t>(cp_length(lines.back()))));
  return std::make_shared<RangeInFileWithContents>(std::move(filepath), range, std::string(content));
}

std::shared_ptr<RangeInFileWithContents> RangeInFileWithContents::from_range_in_file(const RangeInFile& rif,
                                                                                     std::string content) {
  return std::make_shared<RangeInFileWithContents>(rif.filepath, rif.range, std::move(content));
}

std::shared_ptr<RangeInFileWithContents> RangeInFileWithContents::union_with(
    const RangeInFileWithContents& other) const {
  // Paths are compared as plain strings, so two spellings of one file count as different files.
  if (filepath != other.filepath)
    throw std::invalid_argument("Cannot union ranges in different files: " + filepath + " and " + other.filepath);
  // On equal starts this object counts as the earlier one.
  const bool this_first = !(other.range.start < range.start);
  const RangeInFileWithContents& earlier = this_first ? *this : other;
  const RangeInFileWithContents& later = this_first ? other : *this;
  // The lines the two share: given once, from the later one. Ranges apart by
  // whole lines share none, and the lines between them are not known here.
  const std::int64_t shared = earlier.range.end.line - later.range.start.line + 1;
  std::vector<std::string_view> lines = split_lines(earlier.contents);
  if (shared > 0) lines.resize(lines.size() - std::min<std::size_t>(lines.size(), static_cast<std::size_t>(shared)));
  for (std::string_view l : split_lines(later.contents)) lines.push_back(l);
  return std::make_shared<RangeInFileWithContents>(filepath, earlier.range.union_with(later.range), join(lines, "\n"));
}

}  // namespace tavrel
