#pragma once
// Which files of a workspace the map leaves out: the usual vendored and
// generated folders by name, and the patterns of the workspace's .gitignore
// files (each applying below its own folder) and of .git/info/exclude.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::repo_map {

// Folder names skipped at any depth, with everything in them.
extern const std::vector<std::string_view> kVendoredFolders;

// Git's wildcard match: "*" and "?" stop at "/", "**" crosses folders,
// "[a-z]" and "[!x]" classes, "\" quotes the next character. Gives up (no
// match) past a fixed amount of work, so a hostile pattern costs little.
bool glob_match(std::string_view pattern, std::string_view text);

class IgnoreRules {
 public:
  // Adds the patterns of a .gitignore-style text found in `folder` (relative
  // to the workspace, "" for its top, without a trailing "/"); the first
  // 1,000 only.
  void add(std::string_view folder, std::string_view text);
  // Whether `path` (relative, "/"-separated) is left out; the last pattern
  // that matches decides, as in git.
  bool ignored(std::string_view path, bool is_folder) const;
  // The walk drops a folder's patterns when it leaves the folder.
  std::size_t size() const { return rules_.size(); }
  void truncate(std::size_t size) { rules_.resize(std::min(size, rules_.size())); }

 private:
  struct Rule {
    std::string folder;
    std::string pattern;
    bool negated = false;
    bool folder_only = false;
    bool anchored = false;  // matched against the path below `folder`, not the base name
  };
  std::vector<Rule> rules_;
};

}  // namespace tavrel::repo_map
