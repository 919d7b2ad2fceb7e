#include "libs/util/workspace/ignore_rules.h"

#include <git2/sys/repository.h>
#include <stdlib.h>

#include <string_view>

namespace tavrel::workspace {

namespace fs = std::filesystem;

IgnoreRules::IgnoreRules(const fs::path& root, const std::vector<std::string>& also_ignored) {
  std::string pattern = (fs::temp_directory_path() / "tavrel-ignore-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("The ignore rules' temporary folder could not be made.");
  gitdir_ = pattern;
  try {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // Bare, with the work tree set afterwards without a link file: initialising
    // with a work tree writes a ".git" file into it.
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_NO_REINIT;
    git_repository* repo = nullptr;
    git_check(git_repository_init_ext(&repo, gitdir_.c_str(), &opts), "ignore rules");
    repo_.reset(repo);
    git_check(git_repository_set_workdir(repo, root.c_str(), 0), "ignore rules");
    for (const auto& folder : also_ignored)
      git_check(git_ignore_add_rule(repo, ("/" + folder + "/\n").c_str()), "ignore rules");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(gitdir_, ignored);
    throw;
  }
}

IgnoreRules::~IgnoreRules() {
  repo_.reset();
  std::error_code ignored;
  fs::remove_all(gitdir_, ignored);
}

bool IgnoreRules::is_ignored(const std::string& rel, bool is_folder) const {
  // Any repository's own folder, the workspace's or a nested one's.
  const auto slash = rel.rfind('/');
  if (std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1) == ".git") return true;
  int ignored = 0;
  const std::string path = is_folder ? rel + "/" : rel;
  if (git_ignore_path_is_ignored(&ignored, repo_.get(), path.c_str()) < 0) return false;
  return ignored != 0;
}

}  // namespace tavrel::workspace
