/*
 * Brings one workspace's stored symbols in line with its files on disk. The walk's listing is
 * compared with what the index holds: paths no longer listed are collected for removal, and files
 * whose size and time both match are passed over. The rest go through parse_workspace_file() and
 * are written in batches, so a failure midway keeps the batches already written.
 */
#include "libs/repo_map/index_refresh.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "libs/repo_map/parse_job.h"
#include "libs/repo_map/workspace_files.h"

namespace tavrel::repo_map {

namespace {

// Parsed files written per transaction, which bounds what is held at once.
constexpr std::size_t kBatchFiles = 2000;

}  // namespace

std::string workspace_key(const std::string& root) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(root, error), error);
  return error ? root : canonical.string();
}

RefreshStats refresh_index(RepoIndex& index, const std::string& root, TagsParser& parser) {
  const std::string key = workspace_key(root);
  RefreshStats stats;
  WorkspaceListing listing = list_workspace_files(key);
  stats.files = listing.files.size();
  stats.truncated = listing.truncated;
  auto stored = index.files(key);

  std::vector<std::string> removed;
  {
    std::unordered_set<std::string_view> present;
    present.reserve(listing.files.size());
    for (const WorkspaceFile& f : listing.files) present.insert(f.path);
    for (const auto& [path, file] : stored)
      if (!present.contains(path)) removed.push_back(path);
  }
  stats.removed = removed.size();

  std::vector<ParsedFile> batch;
  for (const WorkspaceFile& f : listing.files) {
    auto it = stored.find(f.path);
    // Any difference counts, even an older time, so a file restored from a copy is read again.
    if (it != stored.end() && it->second.size == f.size && it->second.mtime_ns == f.mtime_ns) continue;
    ++stats.read;
    ParsedFile parsed =
        parse_workspace_file(parser, ParseJob{key, f.path, it == stored.end() ? std::string() : it->second.hash});
    if (!parsed.readable) {
      // Kept without tags under the walk's size and time, so that it is not
      // read again until it changes.
      parsed.size = f.size;
      // The hash stays empty, so a later readable version is always parsed.
      parsed.mtime_ns = f.mtime_ns;
    } else if (!parsed.unchanged) {
      ++stats.parsed;
    }
    batch.push_back(std::move(parsed));
    if (batch.size() >= kBatchFiles) {
      index.apply(key, batch, removed);
      batch.clear();
      // The first write carries all the removals; clearing them keeps later batches from repeating
      // them.
      removed.clear();
    }
  }
  index.apply(key, batch, removed);
  return stats;
}

}  // namespace tavrel::repo_map
