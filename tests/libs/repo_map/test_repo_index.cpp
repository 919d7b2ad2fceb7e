// The index of a workspace: a second refresh reads only files whose size or
// time changed and parses only those whose content changed; files gone are
// forgotten; a damaged index file is made anew.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/repo_map/index_refresh.h"
#include "libs/repo_map/repo_index.h"
#include "support/temp_dir.h"

namespace tavrel::repo_map {
namespace {

// Refreshes an index over small temporary workspaces, checks the counts each refresh returns, and
// loads the index to see what it kept. The index file lies in a folder of its own, so it is not
// among the files indexed and a test can reopen or damage it. Since a refresh skips files whose
// size and time are as recorded, a file's time is moved ahead by hand; the tests need not wait for
// the clock to show a change.
void set_mtime(const std::filesystem::path& path, int seconds_ahead) {
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(seconds_ahead));
}

// Returns a pointer into the given vector, valid as long as that vector lives unchanged, or
// nullptr when the path is not listed.
const FileSymbols* symbols_of(const std::vector<FileSymbols>& files, const std::string& path) {
  auto it = std::find_if(files.begin(), files.end(), [&](const FileSymbols& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

// GoogleTest builds a new fixture for each test, so every test starts with two empty folders.
class RepoIndexTest : public ::testing::Test {
 protected:
  testing::TempDir store;
  testing::TempDir workspace;
  TagsParser parser;
};

TEST_F(RepoIndexTest, ChangedFileIsParsedAgainAlone) {
  workspace.put("a.py", "def alpha():\n    beta()\n");
  workspace.put("b.py", "def beta():\n    pass\n");
  workspace.put("notes.md", "alpha and beta\n");
  RepoIndex index(store / "map.sqlite3");
  const std::string root = workspace.path().string();

  RefreshStats first = refresh_index(index, root, parser);
  EXPECT_EQ(first.files, 3u);
  // The Markdown file counts as parsed too; it is stored with the language "text".
  EXPECT_EQ(first.parsed, 3u);

  // Nothing changed: nothing is read.
  RefreshStats again = refresh_index(index, root, parser);
  EXPECT_EQ(again.read, 0u);
  EXPECT_EQ(again.parsed, 0u);

  // One file's content changes: it alone is parsed.
  workspace.put("b.py", "def beta():\n    pass\ndef gamma():\n    pass\n");
  set_mtime(workspace.path() / "b.py", 5);
  RefreshStats changed = refresh_index(index, root, parser);
  EXPECT_EQ(changed.read, 1u);
  EXPECT_EQ(changed.parsed, 1u);
  auto files = index.load(workspace_key(root));
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(symbols_of(files, "b.py"), nullptr);
  EXPECT_EQ(symbols_of(files, "b.py")->definitions.size(), 2u);
  EXPECT_EQ(symbols_of(files, "a.py")->definitions.size(), 1u);
  EXPECT_EQ(symbols_of(files, "a.py")->references, (std::vector<NameCount>{{"beta", 1}}));
  EXPECT_EQ(symbols_of(files, "notes.md")->language, "text");

  // Touched with the same content: read and hashed, not parsed.
  set_mtime(workspace.path() / "a.py", 9);
  RefreshStats touched = refresh_index(index, root, parser);
  EXPECT_EQ(touched.read, 1u);
  EXPECT_EQ(touched.parsed, 0u);
  // The refresh before stored the new time although the content was the same; otherwise a.py would
  // be read again each time.
  EXPECT_EQ(refresh_index(index, root, parser).read, 0u);

  // A file gone is forgotten.
  std::filesystem::remove(workspace.path() / "notes.md");
  RefreshStats removed = refresh_index(index, root, parser);
  EXPECT_EQ(removed.removed, 1u);
  EXPECT_EQ(index.load(workspace_key(root)).size(), 2u);
}

TEST_F(RepoIndexTest, WorkspacesAreKeptApartAndTheIndexOutlivesItsObject) {
  testing::TempDir other;
  workspace.put("a.py", "def alpha():\n    pass\n");
  other.put("z.py", "def zeta():\n    pass\n");
  {
    RepoIndex index(store / "map.sqlite3");
    refresh_index(index, workspace.path().string(), parser);
    refresh_index(index, other.path().string(), parser);
  }
  RepoIndex reopened(store / "map.sqlite3");
  auto files = reopened.load(workspace_key(workspace.path().string()));
  // Both workspaces share one index file, so a single entry here shows that z.py is kept under the
  // other key.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "a.py");
  EXPECT_EQ(files[0].definitions[0].signature, "def alpha():");
  // Sizes and times were stored along with the tags, so a reopened index has nothing to read.
  EXPECT_EQ(refresh_index(reopened, workspace.path().string(), parser).read, 0u);
}

TEST_F(RepoIndexTest, DamagedFileIsMadeAnew) {
  {
    // Fills the file with bytes that are no database before the index opens it.
    std::ofstream(store / "map.sqlite3") << std::string(4096, 'x');
  }
  workspace.put("a.py", "def alpha():\n    pass\n");
  RepoIndex index(store / "map.sqlite3");
  EXPECT_EQ(refresh_index(index, workspace.path().string(), parser).parsed, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((store / "map.sqlite3").c_str(), &st), 0);
  // The mask drops the file type bits. The stream above created the file with the default mode, so
  // 0600, access for the owner alone, has to come from making it anew.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RepoIndexTest, UnreadableFileIsKeptWithoutTagsAndNotReadAgain) {
  // The first line has 6 bytes, so the file is 6 bytes over the limit.
  workspace.put("big.py", "x = 1\n" + std::string(kMaxParsedFileBytes, '#'));
  RepoIndex index(store / "map.sqlite3");
  EXPECT_EQ(refresh_index(index, workspace.path().string(), parser).parsed, 0u);
  auto files = index.load(workspace_key(workspace.path().string()));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].definitions.empty());
  // The entry without tags still records size and time, which spares reading the oversized file at
  // each refresh.
  EXPECT_EQ(refresh_index(index, workspace.path().string(), parser).read, 0u);
}

}  // namespace
}  // namespace tavrel::repo_map
