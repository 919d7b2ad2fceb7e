#include <gtest/gtest.h>

#include "libs/llm/markdown_encoder.h"

namespace tavrel {
namespace {

RangeInFileWithContents range(const std::string& path, int line, const std::string& contents) {
  return RangeInFileWithContents(path, Range(Position(line, 0), Position(line + 1, 0)), contents);
}

struct Expected {
  std::string path;
  int line;
  std::string replacement;
};

void expect_edits(const std::vector<std::shared_ptr<FileEdit>>& edits, const std::vector<Expected>& expected) {
  ASSERT_EQ(edits.size(), expected.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(edits[i]->filepath, expected[i].path) << i;
    EXPECT_EQ(edits[i]->range.start.line, expected[i].line) << i;
    EXPECT_EQ(edits[i]->replacement, expected[i].replacement) << i;
  }
}

TEST(MarkdownEncoder, EncodesTitledBlocks) {
  MarkdownStyleEncoderDecoder coder({range("/a.py", 0, "x = 1"), range("/b.py", 3, "y = 2\nz = 3")});
  EXPECT_EQ(coder.encode(), "File (/a.py)\n```\nx = 1\n```\n\nFile (/b.py)\n```\ny = 2\nz = 3\n```");
  EXPECT_EQ(MarkdownStyleEncoderDecoder().encode(), "");
}

TEST(MarkdownEncoder, DecodesReplies) {
  MarkdownStyleEncoderDecoder coder({range("/a.py", 0, "x = 1"), range("/b.py", 3, "y"), range("/a.py", 9, "q")});
  const std::pair<std::string, std::vector<Expected>> cases[] = {
      // No fence: the whole reply replaces the first range.
      {"x = 2\ny = 3", {{"/a.py", 0, "x = 2\ny = 3"}}},
      // A bare fenced block is titled with the first range.
      {"\n```\nx = 5\n```\n", {{"/a.py", 0, "x = 5"}}},
      // Fences count at the start of a line only.
      {"File (/a.py)\n  ```\nx\n```", {}},
      // Titled blocks in order; a later block for the same file replaces the text.
      {"File (/b.py)\n```python\nB\n```\nsome words\nFile (/a.py)\n```\nA1\n```\nFile (/b.py)\n```\nB2\n```",
       {{"/b.py", 3, "B2"}, {"/a.py", 0, "A1"}}},
      // A file that was not encoded gives no edit.
      {"File (/other.py)\n```\nO\n```\nFile (/b.py)\n```\nB\n```", {{"/b.py", 3, "B"}}},
      // A title line inside a block switches the path and is not part of it;
      // the next fence then opens a block, so the one after closes it.
      {"File (/a.py)\n```\nfirst\n  File (/b.py)\nsecond\n```\nthird\n```", {{"/b.py", 3, "first\nsecond\nthird"}}},
      // CRLF line ends are line breaks.
      {"File (/a.py)\r\n```\r\nA\r\nB\r\n```\r\n", {{"/a.py", 0, "A\nB"}}},
      // An unclosed block records nothing.
      {"File (/a.py)\n```\nnever closed", {}},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply);
    expect_edits(coder.decode(reply), expected);
  }
  EXPECT_TRUE(MarkdownStyleEncoderDecoder().decode("anything").empty());
}

TEST(MarkdownEncoder, RoundTrip) {
  MarkdownStyleEncoderDecoder coder({range("/a.py", 0, "x = 1"), range("/b.py", 3, "y = 2\n\nz = 3")});
  expect_edits(coder.decode(coder.encode()), {{"/a.py", 0, "x = 1"}, {"/b.py", 3, "y = 2\n\nz = 3"}});
}

}  // namespace
}  // namespace tavrel
