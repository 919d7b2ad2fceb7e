#pragma once
// A bounded walk of the workspace's files for listing and searching: names in
// sorted order, ignored paths and .git folders pruned, links never followed
// into folders, and a limit on entries and time so that a huge tree or a slow
// disk cannot hold a tool call for long.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/util/workspace/ignore_rules.h"

namespace tavrel::workspace {

struct WalkLimits {
  std::size_t max_entries = 200'000;  // files and folders looked at
  std::chrono::milliseconds max_time{5'000};
};

enum class WalkEnd { complete, entry_limit, time_limit, stopped };

struct WalkEntry {
  std::filesystem::path path;  // absolute
  std::string rel;             // workspace-relative, "/" separators
  bool is_link = false;        // a symbolic link (to anything)
};

// Calls `on_file` for each file (and link) under `start` (a folder inside
// `root`), depth first in name order; `on_file` returns false to stop.
WalkEnd walk_files(const std::filesystem::path& root, const std::filesystem::path& start, const IgnoreRules& ignore,
                   const WalkLimits& limits, const std::function<bool(const WalkEntry&)>& on_file);

// A sentence saying why a walk ended early; empty for a complete one.
std::string walk_end_note(WalkEnd end, const WalkLimits& limits);

}  // namespace tavrel::workspace
