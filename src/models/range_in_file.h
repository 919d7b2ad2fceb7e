#pragma once
// A range in a file, and the same with the text of the range: how the IDE
// reports highlighted code and how steps name the code they work on.

#include <memory>
#include <string>
#include <string_view>

#include "models/range.h"
#include "models/record.h"

namespace tavrel {

class RangeInFile : public RecordBase<RangeInFile, PlainRecord> {
 public:
  TAVREL_KIND(RangeInFile)
  RangeInFile() = default;
  RangeInFile(std::string f, Range r) : filepath(std::move(f)), range(std::move(r)) {}

  std::string filepath;
  Range range;
  static void declare_fields(KindBuilder<RangeInFile>& k);

  bool operator==(const RangeInFile& o) const { return filepath == o.filepath && range == o.range; }
  std::size_t hash() const;

  static std::shared_ptr<RangeInFile> from_entire_file(std::string filepath, std::string_view content);
};

class RangeInFileWithContents : public RecordBase<RangeInFileWithContents, RangeInFile> {
 public:
  TAVREL_KIND(RangeInFileWithContents)
  RangeInFileWithContents() = default;
  RangeInFileWithContents(std::string f, Range r, std::string c)
      : RecordBase(std::move(f), std::move(r)), contents(std::move(c)) {}

  std::string contents;
  static void declare_fields(KindBuilder<RangeInFileWithContents>& k);

  bool operator==(const RangeInFileWithContents& o) const {
    return RangeInFile::operator==(o) && contents == o.contents;
  }
  std::size_t hash() const;

  // (0, 0) to the end of the last line with the whole text; (0, 0) to (0, 0)
  // and "" for a text without lines.
  static std::shared_ptr<RangeInFileWithContents> from_entire_file(std::string filepath, std::string_view content);
  static std::shared_ptr<RangeInFileWithContents> from_range_in_file(const RangeInFile& rif, std::string content);

  // Both ranges together, the lines they share given once. Throws
  // std::invalid_argument when the two name different files.
  std::shared_ptr<RangeInFileWithContents> union_with(const RangeInFileWithContents& other) const;
};

}  // namespace tavrel

template <>
struct std::hash<tavrel::RangeInFile> {
  std::size_t operator()(const tavrel::RangeInFile& r) const { return r.hash(); }
};
template <>
struct std::hash<tavrel::RangeInFileWithContents> {
  std::size_t operator()(const tavrel::RangeInFileWithContents& r) const { return r.hash(); }
};
