/*
 * Visits the files below a folder without recursion, keeping the folders still to read on a stack.
 * Each folder is read whole and sorted, its files go to the callback at once, and its sub-folders
 * wait on the stack. Two limits, a count of entries and a deadline, are shared by the whole walk,
 * and the returned WalkEnd says whether one of them, the callback or the end of the tree finished
 * it.
 */
#include "libs/util/workspace/workspace_walk.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "libs/util/workspace/workspace_path.h"

namespace tavrel::workspace {

namespace fs = std::filesystem;

WalkEnd walk_files(const fs::path& root, const fs::path& start, const IgnoreRules& ignore, const WalkLimits& limits,
                   const std::function<bool(const WalkEntry&)>& on_file) {
  const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
  std::size_t seen = 0;
  // Folders still to read, last first, so that popping keeps name order.
  std::vector<fs::path> pending{start};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
      // Counted before the ignore rules are asked, so ignored entries use up the limit too.
      if (++seen > limits.max_entries) return WalkEnd::entry_limit;
    }
    if (std::chrono::steady_clock::now() >= deadline) return WalkEnd::time_limit;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<fs::path> folders;
    for (const auto& e : entries) {
      // Per entry: the caller's work on each file (a search reading it) counts too.
      if (std::chrono::steady_clock::now() >= deadline) return WalkEnd::time_limit;
      // The status of the link itself, so a link to a folder is handed out as a link and never
      // entered.
      const fs::file_status st = e.symlink_status(ec);
      if (ec) continue;
      const std::string rel = workspace_relative(root, e.path());
      const bool is_folder = fs::is_directory(st);
      if (ignore.is_ignored(rel, is_folder)) continue;
      if (is_folder) {
        folders.push_back(e.path());
      } else if (fs::is_regular_file(st) || fs::is_symlink(st)) {
        if (!on_file(WalkEntry{e.path(), rel, fs::is_symlink(st)})) return WalkEnd::stopped;
      }
    }
    // Sub-folders a and b go on as b, a; a is popped next, and all below it comes before b.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return WalkEnd::complete;
}

std::string walk_end_note(WalkEnd end, const WalkLimits& limits) {
  switch (end) {
    case WalkEnd::entry_limit:
      return "The walk stopped after " + std::to_string(limits.max_entries) +
             " entries; name a smaller folder with path to see the rest.";
    case WalkEnd::time_limit:
      return "The walk stopped after " + fmt::format("{:g}", limits.max_time.count() / 1000.0) +
             " seconds; name a smaller folder with path to see the rest.";
    default:
      return "";
  }
}

}  // namespace tavrel::workspace
