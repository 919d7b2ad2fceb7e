/*
 * Turns a path as written into a real one that lies inside the workspace, or throws with the
 * message to show. A path is tested twice, once as written and once with its links resolved, since
 * either form alone can hide a way out. The plain overload takes a canonical root; the one for a
 * ResolvedWorkspace builds on it and adds the folders off limits, which resolve_workspace must
 * have brought into the same form first.
 */
#include "libs/util/workspace/workspace_path.h"

namespace tavrel::workspace {
namespace {

namespace fs = std::filesystem;

// Lexical: the components of `folder` begin `p` (or are all of it).
bool lies_within(const fs::path& folder, const fs::path& p) {
  // Compared by component and not by character, so "/work/app2" does not count as inside
  // "/work/app".
  auto q = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++q) {
    if (f->empty()) break;  // the trailing "" of a folder written with a final "/"
    if (q == p.end() || *q != *f) return false;
  }
  return true;
}

std::string shown(std::string_view path) { return path.empty() ? std::string(".") : std::string(path); }

}  // namespace

fs::path canonical_workspace(const std::string& workspace) {
  if (workspace.empty()) throw WorkspacePathError("There is no workspace folder open.");
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec || !fs::is_directory(root, ec))
    throw WorkspacePathError("The workspace folder " + workspace + " does not exist or is not a folder.");
  return root;
}

fs::path resolve_in_workspace(const fs::path& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw WorkspacePathError("The path holds a NUL character, which no file name can hold.");
  const fs::path written(path.empty() ? std::string(".") : std::string(path));
  // With root /w, "src/../../etc" becomes "/etc" here and is refused before its links are looked
  // up on disk.
  const fs::path joined = (written.is_absolute() ? written : root / written).lexically_normal();
  const std::string outside = "The path " + shown(path) +
                              " lies outside the workspace folder; only files inside it can be used.";
  if (!lies_within(root, joined)) throw WorkspacePathError(outside);
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, where canonical would fail.
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) throw WorkspacePathError("The path " + shown(path) + " could not be resolved: " + ec.message() + ".");
  if (!lies_within(root, real))
    throw WorkspacePathError("The path " + shown(path) +
                             " leads outside the workspace folder through a link; only files inside it can be used.");
  // Looked for in the resolved path, so a link that leads into .git is refused as well.
  const fs::path rel = real.lexically_relative(root);
  if (!rel.empty() && *rel.begin() == ".git")
    throw WorkspacePathError("The path " + shown(path) + " lies in the workspace's .git folder, which the tools leave alone.");
  return real;
}

ResolvedWorkspace resolve_workspace(const Workspace& workspace) {
  ResolvedWorkspace out{canonical_workspace(workspace.root), {}};
  for (const auto& folder : workspace.off_limits) {
    std::error_code ec;
    // Resolved like the paths it is compared with; a hidden folder reached through a link would
    // otherwise never match.
    const fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || !lies_within(out.root, real)) continue;
    const std::string rel = workspace_relative(out.root, real);
    if (rel != ".") out.off_limits.push_back(rel);
  }
  return out;
}

fs::path resolve_in_workspace(const ResolvedWorkspace& workspace, std::string_view path) {
  fs::path real = resolve_in_workspace(workspace.root, path);
  const std::string rel = workspace_relative(workspace.root, real);
  // The added slash makes "keys" cover "keys/a" but not "keys2".
  for (const auto& hidden : workspace.off_limits)
    if (rel == hidden || rel.rfind(hidden + "/", 0) == 0)
      throw WorkspacePathError("The path " + shown(path) + " lies in a folder the tools leave alone.");
  return real;
}

std::string workspace_relative(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return rel.empty() ? std::string(".") : rel.generic_string();
}

}  // namespace tavrel::workspace
