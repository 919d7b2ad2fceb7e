#pragma once
// Paths in a tool call come from a model, and a prompt hidden in a file can
// make the model name any path. Every one is resolved inside the workspace:
// climbing out with "..", an absolute path elsewhere, or a link on the way that
// leads out is refused, and the caller opens the resolved path, never the one
// written.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::workspace {

// A path refused, or a workspace that is no folder; the message is the user's.
class WorkspacePathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The workspace folder with every link resolved. Throws WorkspacePathError
// when it is empty or names no folder.
std::filesystem::path canonical_workspace(const std::string& workspace);

// The absolute path of `path` inside `root` (a canonical workspace): links
// resolved as far as the path exists, the rest normalised. "" and "." name the
// workspace itself. Throws WorkspacePathError for a NUL byte, a path leaving
// the workspace, or one of the workspace's own ".git" folder.
std::filesystem::path resolve_in_workspace(const std::filesystem::path& root, std::string_view path);

// A workspace as the tools see it: its folder, and folders inside it that
// they never open or show. When the home folder is opened as the workspace,
// the server's own folder (~/.tavrel: keys, sessions) is one of them.
struct Workspace {
  Workspace(std::string root_folder) : root(std::move(root_folder)) {}  // NOLINT: a folder is a workspace
  Workspace(std::string root_folder, std::vector<std::string> hidden_folders)
      : root(std::move(root_folder)), off_limits(std::move(hidden_folders)) {}
  std::string root;
  std::vector<std::string> off_limits;  // absolute; those outside the workspace do not matter
};

struct ResolvedWorkspace {
  std::filesystem::path root;          // canonical
  std::vector<std::string> off_limits;  // relative to root, "/" separators
};

// Throws WorkspacePathError as canonical_workspace does.
ResolvedWorkspace resolve_workspace(const Workspace& workspace);

// resolve_in_workspace, and a path in one of the folders off limits refused.
std::filesystem::path resolve_in_workspace(const ResolvedWorkspace& workspace, std::string_view path);

// `p` (inside `root`) relative to it, with "/" separators; "." for the root.
std::string workspace_relative(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace tavrel::workspace
