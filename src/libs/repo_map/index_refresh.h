#pragma once
// Bringing the index of one workspace up to date: the walk lists the files,
// those whose size or time differ from the index are read, those whose
// content hash differs are parsed, and the files gone are forgotten.

#include <cstddef>
#include <string>

#include "libs/repo_map/repo_index.h"
#include "libs/repo_map/tags_parser.h"

namespace tavrel::repo_map {

struct RefreshStats {
  std::size_t files = 0;    // listed
  std::size_t read = 0;     // size or time changed (or new)
  std::size_t parsed = 0;   // content changed (or new)
  std::size_t removed = 0;  // gone from the workspace
  bool truncated = false;   // more files than the map covers
};

// The workspace's key in the index: its absolute path without links or
// dots (the path itself when that cannot be worked out).
std::string workspace_key(const std::string& root);

// Parses on the calling thread (the command-line tool, benchmarks); the
// server's loop hands the reading and parsing to a ParseWorker instead.
RefreshStats refresh_index(RepoIndex& index, const std::string& root, TagsParser& parser);

}  // namespace tavrel::repo_map
