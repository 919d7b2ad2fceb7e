#pragma once
// Code ranges written into a prompt as titled fenced blocks, and a reply in
// the same form read back into file edits:
//
//   File (/path/to/file.py)
//   ```
//   contents
//   ```

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/filesystem_edits.h"
#include "models/range_in_file.h"
#include "models/record.h"

namespace tavrel {

class MarkdownStyleEncoderDecoder : public RecordBase<MarkdownStyleEncoderDecoder, PlainRecord> {
 public:
  TAVREL_KIND(MarkdownStyleEncoderDecoder)
  MarkdownStyleEncoderDecoder() = default;
  explicit MarkdownStyleEncoderDecoder(std::vector<RangeInFileWithContents> ranges)
      : range_in_files(std::move(ranges)) {}

  std::vector<RangeInFileWithContents> range_in_files;
  static void declare_fields(KindBuilder<MarkdownStyleEncoderDecoder>& k);

  // One titled block per range, with an empty line between blocks.
  std::string encode() const;
  // An edit of the first range of each titled file the reply holds a block
  // for, in the order the blocks first appear. A reply without any fence is
  // taken as the new text of the first range.
  std::vector<std::shared_ptr<FileEdit>> decode(std::string_view completion) const;
};

}  // namespace tavrel
