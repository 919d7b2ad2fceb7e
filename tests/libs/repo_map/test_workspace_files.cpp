// Which files the map covers: git's wildcard patterns, .gitignore files at
// several depths, vendored folders, links, and the bound on the count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/repo_map/ignore_rules.h"
#include "libs/repo_map/workspace_files.h"
#include "support/temp_dir.h"

namespace tavrel::repo_map {
namespace {

// One question to glob_match: the pattern, the path to try it on, and the expected answer.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(GlobMatch, FollowsGitsWildcards) {
  const GlobCase cases[] = {
      {"*.o", "main.o", true},
      {"*.o", "dir/main.o", false},  // "*" stops at "/"
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**/gen", "gen", true},
      {"**/gen", "x/y/gen", true},
      {"doc/**", "doc/a/b.md", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[unclosed", "[unclosed", true},
  };
  for (const GlobCase& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, HostilePatternStopsEarly) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // With no "b" in the text the match must fail, but plain backtracking would first try the
  // countless ways to share 200 letters among the stars. The test would then seem to hang rather
  // than fail.
  const std::string text(200, 'a');
  EXPECT_FALSE(glob_match(pattern, text));
}

TEST(IgnoreRules, LastMatchWinsAndFoldersAnchor) {
  IgnoreRules rules;
  // Order matters: "!keep.log" wins over "*.log" only because it comes later.
  rules.add("", "# comment\n*.log\n!keep.log\n/top.txt\nbuild-*/\n");
  // The first argument is the folder the rules belong to, and paths are still asked about from the
  // top.
  rules.add("sub", "local.txt\n/anchored.txt\n");
  EXPECT_TRUE(rules.ignored("a.log", false));
  // A pattern without a slash applies at any depth; the leading slash of "/top.txt" ties that one
  // to its own folder.
  EXPECT_TRUE(rules.ignored("x/y/a.log", false));
  EXPECT_FALSE(rules.ignored("keep.log", false));
  EXPECT_TRUE(rules.ignored("top.txt", false));
  EXPECT_FALSE(rules.ignored("x/top.txt", false));
  EXPECT_TRUE(rules.ignored("build-dev", true));
  EXPECT_FALSE(rules.ignored("build-dev", false));  // a file of that name stays
  EXPECT_TRUE(rules.ignored("sub/local.txt", false));
  EXPECT_TRUE(rules.ignored("sub/deep/local.txt", false));
  EXPECT_FALSE(rules.ignored("other/local.txt", false));  // sub's rules stay in sub
  EXPECT_TRUE(rules.ignored("sub/anchored.txt", false));
  EXPECT_FALSE(rules.ignored("sub/deep/anchored.txt", false));
}

// Keeps the listing's order, so comparing the result checks the order as well.
std::vector<std::string> paths(const WorkspaceListing& listing) {
  std::vector<std::string> out;
  for (const auto& f : listing.files) out.push_back(f.path);
  return out;
}

TEST(ListWorkspaceFiles, LeavesOutIgnoredVendoredAndLinkedFiles) {
  testing::TempDir dir;
  dir.put(".gitignore", "*.log\n/generated/\n");
  // Git's private ignore file counts too: nothing else here would leave out secret.txt.
  dir.put(".git/info/exclude", "secret.txt\n");
  dir.put(".git/config", "x");
  dir.put("a.py", "x");
  // This and the next file test the order with a.py. The bytes of "-", "." and "/" follow one
  // another, so whole paths sort as a-b/c.py, a.py, a/z.py; sorting folder by folder could put "a"
  // first.
  dir.put("a-b/c.py", "x");
  dir.put("a/z.py", "x");
  dir.put("run.log", "x");
  dir.put("secret.txt", "x");
  dir.put("generated/out.c", "x");
  dir.put("src/generated/kept.c", "x");  // "/generated/" is anchored at the top
  dir.put("node_modules/lib/index.js", "x");
  dir.put("src/vendor/dep.go", "x");
  // Applies below src only, so src/tmp_1.rs goes and tmp_2.rs at the top stays.
  dir.put("src/.gitignore", "tmp_*\n");
  dir.put("src/tmp_1.rs", "x");
  dir.put("tmp_2.rs", "x");
  dir.put("build", "a file named build is kept");
  testing::TempDir outside;
  outside.put("elsewhere.py", "x");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "linked_dir");
  std::filesystem::create_symlink(outside.path() / "elsewhere.py", dir.path() / "linked.py");
  // A FIFO is not a regular file, and opening one to read can block until something writes to it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const WorkspaceListing listing = list_workspace_files(dir.path().string());
  // node_modules and src/vendor are missing although no ignore file names them.
  EXPECT_EQ(paths(listing), (std::vector<std::string>{".gitignore", "a-b/c.py", "a.py", "a/z.py", "build",
                                                      "src/.gitignore", "src/generated/kept.c", "tmp_2.rs"}));
  EXPECT_FALSE(listing.truncated);
}

TEST(ListWorkspaceFiles, StopsAtTheBound) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) dir.put("f" + std::to_string(i), "x");
  const WorkspaceListing listing = list_workspace_files(dir.path().string(), 3);
  EXPECT_EQ(listing.files.size(), 3u);
  EXPECT_TRUE(listing.truncated);
  // A folder that does not exist gives an empty listing, not an exception.
  EXPECT_TRUE(list_workspace_files((dir / "missing")).files.empty());
}

TEST(ReadWorkspaceFile, RefusesLinksEscapesAndLargeFiles) {
  testing::TempDir dir;
  testing::TempDir outside;
  outside.put("secret.py", "secret");
  dir.put("ok/a.py", "text");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "link");
  std::filesystem::create_symlink(outside.path() / "secret.py", dir.path() / "ok/l.py");
  const std::string root = dir.path().string();
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(read_workspace_file(root, "ok/a.py", 100));
  EXPECT_EQ(read_workspace_file(root, "ok/a.py", 100)->text, "text");
  // The text has four bytes: a file over the limit is refused whole, not cut to three.
  EXPECT_FALSE(read_workspace_file(root, "ok/a.py", 3));
  // Here the link is a folder on the way; on the next line it is the file itself.
  EXPECT_FALSE(read_workspace_file(root, "link/secret.py", 100));
  EXPECT_FALSE(read_workspace_file(root, "ok/l.py", 100));
  EXPECT_FALSE(read_workspace_file(root, "../" + outside.path().filename().string() + "/secret.py", 100));
  // Any ".." is refused, even where the path would end up inside the workspace again.
  EXPECT_FALSE(read_workspace_file(root, "ok/../ok/a.py", 100));
  EXPECT_FALSE(read_workspace_file(root, "ok", 100));
}

}  // namespace
}  // namespace tavrel::repo_map
