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

// `p` (inside `root`) relative to it, with "/" separators; "." for the root.
std::string workspace_relative(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace tavrel::workspace
