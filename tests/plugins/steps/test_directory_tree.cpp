// The workspace tree a model reads: order, hiding, prefixes and depth.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/steps/directory_tree.h"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

// A scratch folder that exists as long as the object does. Two live objects with the same name in
// one process would share a path, and the second constructor would wipe the first one's files; the
// tests keep one at a time.
class TreeFolder {
 public:
  explicit TreeFolder(const std::string& name) {
    // The process id keeps test programs running at the same time out of each other's folders.
    base_ = fs::temp_directory_path() / ("tavrel-tree-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(base_);
    // The root sits one level below the unique base so that its own name, which the tree prints
    // first, is exactly the given one.
    root_ = base_ / name;
    fs::create_directories(root_);
  }
  ~TreeFolder() { fs::remove_all(base_); }
  // "a/b/" makes a folder, "a/b.txt" a file (with its folders).
  void add(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (p.ends_with("/")) {
        fs::create_directories(root_ / p);
      } else {
        fs::create_directories((root_ / p).parent_path());
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement.
        std::ofstream(root_ / p) << "x";
      }
    }
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path base_, root_;
};

}  // namespace

TEST(DisplayTree, DrawsTheEntriesOfTheWorkspace) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an empty folder", {}, "proj/\n"},
      {"a file and a folder", {"src/main.c", "README.md"}, "proj/\n├── README.md\n└── src/\n    └── main.c\n"},
      {"names sorted ignoring case", {"c.txt", "B.txt", "a.txt"}, "proj/\n├── a.txt\n├── B.txt\n└── c.txt\n"},
      {"hidden entries left out", {".git/config", ".env", "main.py"}, "proj/\n└── main.py\n"},
      {"a non-last folder draws its line through its entries",
       {"a/x.txt", "a/y/", "b.txt"},
       "proj/\n├── a/\n│   ├── x.txt\n│   └── y/\n└── b.txt\n"},
      {"folders at the depth limit listed but not opened",
       {"a/b/c/d.txt", "a/b/e.txt"},
       "proj/\n└── a/\n    └── b/\n"},
      {"an empty sub-folder", {"empty/"}, "proj/\n└── empty/\n"},
  };
  // A new folder is made for each case and removed at the end of the round, so entries do not leak
  // into the next one.
  for (const auto& c : cases) {
    TreeFolder folder("proj");
    folder.add(c.entries);
    EXPECT_EQ(display_tree(folder.root().string()), c.expected) << c.what;
  }
}

// With a limit of 1 only a is listed, with 2 also b, and with 3 also c.txt. The default behaves
// like 2, and a final slash must not leave the root's name empty.
TEST(DisplayTree, RootWrittenWithFinalSlashAndOtherLimits) {
  TreeFolder folder("ws");
  folder.add({"a/b/c.txt"});
  EXPECT_EQ(display_tree(folder.root().string() + "/"), "ws/\n└── a/\n    └── b/\n");
  EXPECT_EQ(display_tree(folder.root().string(), 1), "ws/\n└── a/\n");
  EXPECT_EQ(display_tree(folder.root().string(), 3), "ws/\n└── a/\n    └── b/\n        └── c.txt\n");
  EXPECT_EQ(display_tree(folder.root().string(), 2, true), "ws/\n└── a/\n    └── b/\n");
}

// The linked folder is followed and its content drawn a second time, while a link without a target
// gets no slash.
TEST(DisplayTree, LinkToAFolderCountsAsAFolderAndBrokenLinkAsAFile) {
  TreeFolder folder("ws");
  folder.add({"real/f.txt"});
  fs::create_directory_symlink(folder.root() / "real", folder.root() / "linked");
  fs::create_symlink(folder.root() / "nowhere", folder.root() / "broken");
  EXPECT_EQ(display_tree(folder.root().string()),
            "ws/\n├── broken\n├── linked/\n│   └── f.txt\n└── real/\n    └── f.txt\n");
}

TEST(DisplayTree, MissingFolderFails) {
  EXPECT_THROW(display_tree("/nonexistent/tavrel/folder"), fs::filesystem_error);
}
