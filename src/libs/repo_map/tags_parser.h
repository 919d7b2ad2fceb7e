#pragma once
// Definitions and references of a file: tree-sitter parses it with the
// grammar its extension names and the grammar's tags query picks the names
// out; a text file of no known language gives its identifiers by a lexical
// pass, so that every file takes part in the map.
//
// A TagsParser owns tree-sitter objects that are not thread-safe: one
// thread uses it at a time (the parse worker owns one).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/repo_map/file_tags.h"

namespace tavrel::repo_map {

// Files larger than this give no tags (generated or data files).
inline constexpr std::size_t kMaxParsedFileBytes = 1024 * 1024;

// The grammar for a path, by its extension ("python", "javascript",
// "typescript", "tsx", "c", "cpp", "go", "rust", "java"); empty when none.
// ".h" is C++, whose grammar reads C headers too.
std::string_view language_for_path(std::string_view path);

// The identifiers of a text (ASCII words of three to kMaxNameBytes
// characters, not starting with a digit), each once, at its first line; at
// most kMaxLexicalNames. Text holding a NUL byte is binary and gives none.
FileTags lexical_tags(std::string_view text);
inline constexpr std::size_t kMaxLexicalNames = 5000;

// `text` as one line safe to show anywhere (a model's prompt, a terminal):
// ill-formed UTF-8 becomes U+FFFD, control characters (C0, DEL, C1) and
// line breaks become spaces.
std::string printable_text(std::string_view text);

class TagsParser {
 public:
  TagsParser();
  ~TagsParser();
  TagsParser(const TagsParser&) = delete;
  TagsParser& operator=(const TagsParser&) = delete;

  // The tags of `text`, read as the file at `path`. Never throws for what
  // the file holds; a query that does not compile (a build fault) throws
  // std::logic_error.
  FileTags parse(std::string_view path, std::string_view text);

  // Parsing plus the query without building records (the benchmark's floor):
  // the number of captures.
  std::size_t bare_parse(std::string_view language, std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::repo_map
