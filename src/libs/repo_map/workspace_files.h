#pragma once
// The files of a workspace that the map covers, and reading one of them
// safely: the walk never follows a symbolic link and never leaves the
// workspace, and a file is opened through folders opened one by one
// beneath the workspace, so a link put in place after the walk cannot lead
// elsewhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::repo_map {

inline constexpr std::size_t kMaxWorkspaceFiles = 200000;

struct WorkspaceFile {
  std::string path;  // relative to the workspace, "/"-separated
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const WorkspaceFile&) const = default;
};

struct WorkspaceListing {
  std::vector<WorkspaceFile> files;  // in path order (bytes)
  bool truncated = false;            // more than max_files were there
};

// Regular files below `root`, leaving out the vendored folders, what the
// .gitignore files and .git/info/exclude name, and every symbolic link. A
// folder that cannot be listed is left out; a root that cannot be opened
// gives no files.
WorkspaceListing list_workspace_files(const std::string& root, std::size_t max_files = kMaxWorkspaceFiles);

struct FileContent {
  std::string text;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The file at `path` below `root`, when it is a regular file of at most
// `max_bytes` reached without a symbolic link; none otherwise.
std::optional<FileContent> read_workspace_file(const std::string& root, std::string_view path, std::size_t max_bytes);

// SHA-256 of `text`, in lowercase hex.
std::string content_hash(std::string_view text);

}  // namespace tavrel::repo_map
