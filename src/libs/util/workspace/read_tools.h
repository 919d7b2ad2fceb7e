#pragma once
// The read-only tools the agent offers the model, as plain functions over a
// workspace folder: read a file, list files, search file contents. Their
// arguments come from a model and are hostile: paths are kept inside the
// workspace, and every result is bounded in lines, bytes and time. A bad
// argument gives an error result in the user's words, never an exception.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/util/workspace/tool_result.h"
#include "libs/util/workspace/workspace_path.h"
#include "libs/util/workspace/workspace_walk.h"

namespace tavrel::workspace {

struct ReadFileArgs {
  std::string path;
  std::optional<long long> start_line;  // 1-based, inclusive
  std::optional<long long> end_line;    // 1-based, inclusive
};

struct ReadFileLimits {
  std::size_t max_lines = 2'000;
  std::size_t max_line_chars = 2'000;     // code points kept of one line
  std::size_t max_bytes = 8 * 1024 * 1024;  // read of one file
};

// The lines asked for, each as its 1-based number, a tab and its text; a note
// at the end when lines were left out by the cap or the file was cut short.
ToolResult read_file(const Workspace& workspace, const ReadFileArgs& args, const ReadFileLimits& limits = {});

struct ListFilesArgs {
  std::string path;     // a folder inside the workspace; "" for all of it
  std::string pattern;  // shell wildcards; without "/" it matches file names, with one relative paths
};

struct ListFilesLimits {
  std::size_t max_results = 500;
  WalkLimits walk;
};

// Workspace-relative paths of the files under `path`, sorted, one a line,
// ignored ones left out.
ToolResult list_files(const Workspace& workspace, const ListFilesArgs& args, const ListFilesLimits& limits = {});

struct SearchArgs {
  std::string query;
  bool regex = false;  // else the query is literal text
  bool ignore_case = false;
  std::string path;  // a folder or file inside the workspace; "" for all of it
};

struct SearchLimits {
  std::size_t max_results = 100;
  std::size_t max_query_bytes = 1'000;
  std::size_t max_file_bytes = 1024 * 1024;  // larger files are skipped
  std::size_t max_shown_chars = 300;         // code points of a matching line shown
  std::uint32_t match_limit = 1'000'000;     // PCRE2's backtracking budget per line
  WalkLimits walk;
};

// Lines matching `query` as "path:line: text", in path order; binary files
// (a NUL in their first 8 KiB) and files over the size limit skipped.
ToolResult search_files(const Workspace& workspace, const SearchArgs& args, const SearchLimits& limits = {});

}  // namespace tavrel::workspace
