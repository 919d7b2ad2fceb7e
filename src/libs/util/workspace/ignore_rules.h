#pragma once
// The workspace's .gitignore rules, read by libgit2 as git reads them (each
// folder's .gitignore, the user's global excludes). libgit2 answers ignore
// questions for a repository only, and the workspace may have none, or one we
// must not touch: the rules come from a throw-away bare repository in a
// private temporary folder whose work tree is the workspace. Every .git
// folder (the workspace's, a nested repository's) is always ignored.

#include <filesystem>
#include <string>
#include <vector>

#include "libs/util/workspace/libgit2_handles.h"

namespace tavrel::workspace {

class IgnoreRules {
 public:
  // `root`: the canonical workspace folder. Throws std::runtime_error when
  // the temporary repository cannot be made.
  // `also_ignored`: workspace-relative folders ignored besides the rules.
  explicit IgnoreRules(const std::filesystem::path& root, const std::vector<std::string>& also_ignored = {});
  ~IgnoreRules();
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;

  // `rel`: a workspace-relative path with "/" separators.
  bool is_ignored(const std::string& rel, bool is_folder) const;

 private:
  Libgit2 lib_;
  std::filesystem::path gitdir_;
  RepositoryPtr repo_;
};

}  // namespace tavrel::workspace
