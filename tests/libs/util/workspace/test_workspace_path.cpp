// Paths from a model resolved inside the workspace, or refused in plain words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libs/util/workspace/workspace_path.h"
#include "support/temp_dir.h"

namespace tavrel::workspace {
namespace {

namespace fs = std::filesystem;

// Each path either resolves to a place under the root or throws WorkspacePathError; the links
// cover a folder outside, a file outside and a target that stays inside.
TEST(WorkspacePath, ResolvesInsideAndRefusesTheWayOut) {
  tavrel::testing::TempDir outside;
  outside.put("secret.txt", "s");
  tavrel::testing::TempDir ws;
  ws.put("src/a.py", "a");
  ws.put(".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directory_symlink(outside.path(), ws.path() / "out");
  fs::create_symlink(outside.path() / "secret.txt", ws.path() / "src/leak.txt");
  fs::create_symlink(ws.path() / "src/a.py", ws.path() / "inner.py");
  // The temporary folder may itself lie behind a link, so the root is made canonical before paths
  // are compared with it.
  const fs::path root = canonical_workspace(ws.path().string());

  struct Case {
    std::string path;
    std::string resolved;  // relative to the root; empty: refused
    std::string message;   // a part of the refusal
  };
  // Dot segments are worked out first: "src/../../x" climbs one level above the root and is
  // refused, "./src/../src/a.py" stays inside. A file need not exist, so that new ones can be
  // named. The NUL case needs its length, or the string would end after "a".
  const Case cases[] = {
      {"src/a.py", "src/a.py", ""},
      {"./src/../src/a.py", "src/a.py", ""},
      {"", ".", ""},
      {".", ".", ""},
      {(root / "src/a.py").string(), "src/a.py", ""},  // absolute, inside
      {"src/new/file.txt", "src/new/file.txt", ""},    // not there yet
      {"inner.py", "src/a.py", ""},                    // a link staying inside
      {"../x", "", "lies outside the workspace folder"},
      {"src/../../x", "", "lies outside the workspace folder"},
      {"/etc/passwd", "", "The path /etc/passwd lies outside"},
      {"out/secret.txt", "", "leads outside the workspace folder through a link"},
      {"src/leak.txt", "", "through a link"},
      {".git/HEAD", "", "the workspace's .git folder"},
      {std::string("a\0b", 3), "", "NUL"},
  };
  for (const auto& c : cases) {
    try {
      const fs::path got = resolve_in_workspace(root, c.path);
      // A path that should have been refused fails here, since even the root itself is given as
      // "." and never as an empty string.
      EXPECT_EQ(workspace_relative(root, got), c.resolved) << c.path;
    } catch (const WorkspacePathError& e) {
      EXPECT_TRUE(c.resolved.empty()) << c.path << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.path << ": " << e.what();
    }
  }
  // The root has to be named and has to be a folder; a file is refused as well.
  EXPECT_THROW(canonical_workspace(""), WorkspacePathError);
  EXPECT_THROW(canonical_workspace((ws.path() / "src/a.py").string()), WorkspacePathError);
}

}  // namespace
}  // namespace tavrel::workspace
