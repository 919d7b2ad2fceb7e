#pragma once
// One file's way from the disk to plain records: read beneath the
// workspace, hashed, and parsed unless its content is what the index holds.

#include <cstdint>
#include <string>

#include "libs/repo_map/file_tags.h"
#include "libs/repo_map/tags_parser.h"

namespace tavrel::repo_map {

struct ParseJob {
  std::string root;        // the workspace folder
  std::string path;        // relative to it
  std::string known_hash;  // the index's hash of the file, empty when none
};

struct ParsedFile {
  std::string path;
  // False when the file is gone, not a regular file, reached through a
  // link, or too large to parse: it is kept in the index without tags.
  bool readable = false;
  std::string hash;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // The content hashes to known_hash: `tags` were not computed.
  bool unchanged = false;
  FileTags tags;
};

ParsedFile parse_workspace_file(TagsParser& parser, const ParseJob& job);

}  // namespace tavrel::repo_map
