/*
 * Turns a path into an absolute one under the workspace folder, or throws. It is compared with the
 * folder twice, first as written and then with links followed, and both must pass: the first
 * catches "..", the second a link that leads elsewhere. The result is the path as written, with
 * its links unresolved.
 */
#include "plugins/steps/workspace_paths.h"

#include <filesystem>

#include "core/step.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Path Outside Workspace";

// Links followed as far as the path exists; the rest is taken as written.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

// Compares whole components, not characters, so "/work" does not contain "/workspace/a": "work"
// differs from "workspace".
bool strictly_inside(const fs::path& folder, const fs::path& p) {
  auto f = folder.begin();
  auto q = p.begin();
  for (; f != folder.end(); ++f, ++q) {
    if (f->empty()) break;  // the trailing "" of a folder written with a final "/"
    if (q == p.end() || *q != *f) return false;
  }
  // Something named must remain after the folder's own components; "/w/" against "/w" leaves only
  // an empty one and counts as the folder itself.
  for (; q != p.end(); ++q)
    if (!q->empty()) return true;
  return false;
}

}  // namespace

std::string resolve_inside_workspace(const std::string& workspace, const std::string& path) {
  if (workspace.empty())
    throw TavrelCustomException("There is no workspace folder open, so the path " + path + " was not used.", kTitle);
  if (path.empty()) throw TavrelCustomException("The model gave an empty path.", "Invalid Path");
  const fs::path folder = fs::path(workspace).lexically_normal();
  const fs::path wanted = (fs::path(path).is_absolute() ? fs::path(path) : folder / path).lexically_normal();
  const fs::path real_folder = real_path(folder);
  if (!strictly_inside(folder, wanted) || !strictly_inside(real_folder, real_path(wanted)))
    throw TavrelCustomException("The path " + path + " lies outside the workspace folder " + workspace +
                                    "; only paths inside it can be changed.",
                                kTitle);
  return wanted.string();
}

}  // namespace tavrel
