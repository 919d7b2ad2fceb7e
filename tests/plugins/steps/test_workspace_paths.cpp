// Paths from a model's function call stay inside the workspace folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/step.h"
#include "plugins/steps/workspace_paths.h"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

// Lays out a scratch tree with two directory links, escape leading out of the workspace and inner
// leading back into it, so that link handling is tested against a real file system.
struct Workspace {
  Workspace() {
    base = fs::temp_directory_path() / ("tavrel-ws-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since creating a link
    // that already exists would throw.
    fs::remove_all(base);
    root = base / "ws";
    fs::create_directories(root / "src");
    fs::create_directories(base / "outside");
    fs::create_directory_symlink(base / "outside", root / "escape");
    fs::create_directory_symlink(root / "src", root / "inner");
  }
  // remove_all deletes the links themselves without following them.
  ~Workspace() { fs::remove_all(base); }
  fs::path base, root;
};

}  // namespace

TEST(ResolveInsideWorkspace, AcceptsPathsInsideAndRefusesTheRest) {
  Workspace w;
  const std::string ws = w.root.string();
  struct Case {
    std::string path;
    std::string resolved;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a.txt", ws + "/a.txt"},
      {"src/new/b.py", ws + "/src/new/b.py"},
      {"src/../c.txt", ws + "/c.txt"},
      {"./d.txt", ws + "/d.txt"},
      {ws + "/src/e.txt", ws + "/src/e.txt"},
      {"inner/f.txt", ws + "/inner/f.txt"},  // a link that stays inside
      {"../x.txt", ""},
      {"src/../../x.txt", ""},
      {"/etc/passwd", ""},
      {ws + "-other/x.txt", ""},  // a sibling whose name starts like the workspace
      {"escape/x.txt", ""},       // a link pointing out
      {"escape", ""},
      {".", ""},                  // the workspace folder itself
      {ws, ""},
  };
  for (const auto& c : cases) {
    if (c.resolved.empty()) {
      try {
        resolve_inside_workspace(ws, c.path);
        // ADD_FAILURE does not throw, so the loop goes on to the remaining cases.
        ADD_FAILURE() << c.path << " was accepted";
      } catch (const TavrelCustomException& e) {
        // The message has to quote the path as the caller gave it, not in a resolved form.
        EXPECT_NE(e.message.find(c.path), std::string::npos) << e.message;
        EXPECT_EQ(e.title, "Path Outside Workspace");
      }
    } else {
      // The result keeps the name of an inner link: inner/f.txt stays ws/inner/f.txt and does not
      // become ws/src/f.txt.
      EXPECT_EQ(resolve_inside_workspace(ws, c.path), c.resolved) << c.path;
    }
  }
}

TEST(ResolveInsideWorkspace, WorkspaceGivenWithFinalSlash) {
  Workspace w;
  // A final slash must not be doubled in the result.
  EXPECT_EQ(resolve_inside_workspace(w.root.string() + "/", "a.txt"), w.root.string() + "/a.txt");
  EXPECT_THROW(resolve_inside_workspace(w.root.string() + "/", "../a.txt"), TavrelCustomException);
}

TEST(ResolveInsideWorkspace, RefusesWithoutWorkspaceOrPath) {
  EXPECT_THROW(resolve_inside_workspace("", "a.txt"), TavrelCustomException);
  EXPECT_THROW(resolve_inside_workspace("/tmp", ""), TavrelCustomException);
}
