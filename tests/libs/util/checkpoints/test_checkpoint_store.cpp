// Checkpoints on temporary workspaces: snapshot, change, restore; the user's
// own repository untouched; ignored, large and nested-repository paths left
// out, reported and never changed.
#include <gtest/gtest.h>

#include <git2.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "libs/util/checkpoints/checkpoint_store.h"
#include "support/temp_dir.h"

namespace tavrel::checkpoints {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// The user's own repository, made by libgit2 as git would: a file added to
// its index and the index written.
void init_user_repository(const fs::path& folder, const char* tracked) {
  // libgit2 counts these calls, so this one is paired with the shutdown at the end and leaves
  // other users of the library in the process unaffected.
  git_libgit2_init();
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_init(&repo, folder.c_str(), 0), 0);
  git_index* index = nullptr;
  ASSERT_EQ(git_repository_index(&index, repo), 0);
  // Reads the file from the working folder, so it must already exist there.
  ASSERT_EQ(git_index_add_bypath(index, tracked), 0);
  // Until this call the new entry is only in memory; the tests need a real .git/index on disk to
  // compare later.
  ASSERT_EQ(git_index_write(index), 0);
  git_index_free(index);
  git_repository_free(repo);
  git_libgit2_shutdown();
}

// Every file of a folder and its text (folders as "name/").
std::map<std::string, std::string> files_under(const tavrel::testing::TempDir& dir, const std::string& sub) {
  std::map<std::string, std::string> out;
  // A plain prefix test: ".git" takes in everything below .git/ and also the .gitignore file.
  for (const auto& [path, text] : dir.snapshot())
    if (path.rfind(sub, 0) == 0) out[path] = text;
  return out;
}

Paths paths_of(const std::vector<LeftOut>& left_out) {
  Paths out;
  for (const auto& l : left_out) out.push_back(l.path + " (" + l.reason + ")");
  return out;
}

// A workspace with each kind of path the store treats differently: three files to keep, then
// ignored, oversized and nested-repository ones. The checkpoints go to a second temporary folder
// outside it. GoogleTest builds the fixture anew for each test, so no changes carry over.
class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.put("a.txt", "one\n");
    ws.put("src/b.txt", "two\r\n");  // kept byte for byte
    ws.put(".gitignore", "ignored/\n*.tmp\n");
    ws.put("ignored/x", "keep me");
    ws.put("c.tmp", "scratch");
    // One byte over 1 MiB, the smallest size that is left out.
    ws.put("big.bin", std::string(1024 * 1024 + 1, 'B'));
    // This one file is enough for the folder to count as a repository of its own.
    ws.put("nested/.git/HEAD", "ref: refs/heads/main\n");
    ws.put("nested/f.txt", "nested");
    // Comes after the files because a.txt must exist to be added to the index.
    init_user_repository(ws.path(), "a.txt");
  }
  std::string root() const { return ws.path().string(); }
  tavrel::testing::TempDir ws, store_folder;
};

TEST_F(Checkpoints, RestorePutsBackTheSnapshotAndLeavesTheRestAlone) {
  // Taken before the store exists, so a change made by its constructor, a snapshot or either
  // restore would show.
  const auto user_git = files_under(ws, ".git");
  // Without this, two empty maps would compare equal below and prove nothing.
  ASSERT_TRUE(user_git.count(".git/index") && user_git.count(".git/HEAD"));
  CheckpointStore store(root(), store_folder.path());
  const Checkpoint cp = store.snapshot("Before the agent's edit");
  // The length of a SHA-1 object id written in hex.
  EXPECT_EQ(cp.id.size(), 40u);
  EXPECT_EQ(cp.files, 3u);  // .gitignore, a.txt, src/b.txt
  // An ignored folder is reported once, with a trailing slash, and its files are not listed one by
  // one.
  EXPECT_EQ(paths_of(cp.left_out), (Paths{"big.bin (larger than 1 MiB)", "c.tmp (ignored)", "ignored/ (ignored)",
                                          "nested/ (a git repository of its own)"}));

  // From here each kind of path is changed: a kept file edited, one deleted, two created, and the
  // left-out ones altered.
  ws.put("a.txt", "changed\n");
  fs::remove(ws.path() / "src/b.txt");
  ws.put("new/deeper/d.txt", "created");
  ws.put("e.txt", "created too");
  ws.put("ignored/x", "changed, but ignored");
  ws.put("c.tmp", "changed, but ignored");
  ws.put("big.bin", "now small");  // left out when the checkpoint was taken: kept
  ws.put("nested/f.txt", "changed in the nested repository");

  const RestoreResult r = store.restore(cp.id);
  // Only files that differ from the checkpoint are listed, so the unchanged .gitignore is absent.
  EXPECT_EQ(r.restored, (Paths{"a.txt", "src/b.txt"}));
  // Files created since the checkpoint are removed, but not those it reported as left out: it
  // holds no copy of them.
  EXPECT_EQ(r.removed, (Paths{"e.txt", "new/deeper/d.txt"}));
  EXPECT_EQ(ws.read("a.txt"), "one\n");
  EXPECT_EQ(ws.read("src/b.txt"), "two\r\n");
  EXPECT_FALSE(fs::exists(ws.path() / "e.txt"));
  EXPECT_FALSE(fs::exists(ws.path() / "new"));  // the folders it made go with it
  EXPECT_EQ(ws.read("ignored/x"), "changed, but ignored");
  EXPECT_EQ(ws.read("c.tmp"), "changed, but ignored");
  EXPECT_EQ(ws.read("big.bin"), "now small");
  EXPECT_EQ(ws.read("nested/f.txt"), "changed in the nested repository");
  // The user's repository: its index, HEAD and every other file byte for byte.
  EXPECT_EQ(files_under(ws, ".git"), user_git);

  // The files as they were before the restore are a checkpoint too: undoing the undo.
  const RestoreResult redo = store.restore(r.before_restore);
  // The reverse of the first restore: the edited a.txt and the two created files come back, and
  // src/b.txt goes again because it was deleted at that moment.
  EXPECT_EQ(redo.restored, (Paths{"a.txt", "e.txt", "new/deeper/d.txt"}));
  EXPECT_EQ(redo.removed, (Paths{"src/b.txt"}));
  EXPECT_EQ(ws.read("a.txt"), "changed\n");
  EXPECT_EQ(ws.read("new/deeper/d.txt"), "created");
  EXPECT_EQ(files_under(ws, ".git"), user_git);
}

TEST_F(Checkpoints, TheShadowRepositoryIsTheUsersAloneAndOutsideTheWorkspace) {
  tavrel::testing::TempDir plain;  // a workspace without a repository of its own
  plain.put("a.txt", "a");
  CheckpointStore store(plain.path().string(), store_folder.path() / "checkpoints");
  store.snapshot("first");
  plain.put("a.txt", "b");
  // A second snapshot, so that the checks below also cover a repository that is opened again and
  // added to.
  store.snapshot("second");
  // Comparing the whole folder shows any stray file, not only a .git.
  EXPECT_EQ(plain.snapshot(), (std::map<std::string, std::string>{{"a.txt", "b"}}));  // no .git file left behind
  EXPECT_EQ(store.repository_folder().parent_path(), store_folder.path() / "checkpoints");
  EXPECT_EQ(store.repository_folder().filename(), workspace_id(plain.path().string()));
  std::size_t seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(store_folder.path() / "checkpoints")) {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a link.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // 077 picks out the group and other bits; any one of them set would let another account in.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " " << std::oct << (st.st_mode & 0777);
    ++seen;
  }
  // Makes sure the loop really walked a filled repository; over an empty folder it would pass
  // without checking anything.
  EXPECT_GT(seen, 10u);
}

TEST(CheckpointStore, AWorktreesGitLinkFileIsNeitherKeptNorTouched) {
  tavrel::testing::TempDir ws, folder;
  // In a linked worktree git keeps .git as a file that points to the real repository, so a check
  // for a folder of that name is not enough.
  ws.put(".git", "gitdir: /somewhere/else/.git/worktrees/ws\n");
  ws.put("a.txt", "a");
  CheckpointStore store(ws.path().string(), folder.path());
  const Checkpoint cp = store.snapshot("one");
  EXPECT_EQ(cp.files, 1u);
  ws.put("b.txt", "b");
  EXPECT_EQ(store.restore(cp.id).removed, (Paths{"b.txt"}));
  // The link file is still there byte for byte: it was not in the checkpoint, yet the restore did
  // not remove it as a new file.
  EXPECT_EQ(ws.snapshot(), (std::map<std::string, std::string>{{".git", "gitdir: /somewhere/else/.git/worktrees/ws\n"},
                                                               {"a.txt", "a"}}));
}

TEST(CheckpointStore, RestoringNeverWritesThroughALinkLeadingOut) {
  tavrel::testing::TempDir ws, folder, outside;
  ws.put("src/b.txt", "mine");
  outside.put("b.txt", "theirs");
  CheckpointStore store(ws.path().string(), folder.path());
  const Checkpoint cp = store.snapshot("one");
  fs::remove_all(ws.path() / "src");
  // The linked folder holds a b.txt as well, so writing to "src/b.txt" by its path alone would
  // overwrite the file outside.
  fs::create_directory_symlink(outside.path(), ws.path() / "src");  // as a hostile command might
  const RestoreResult r = store.restore(cp.id);
  EXPECT_EQ(outside.read("b.txt"), "theirs");
  EXPECT_EQ(outside.snapshot().size(), 1u);
  // The link itself is replaced by a real folder, and the file is written into that.
  EXPECT_FALSE(fs::is_symlink(ws.path() / "src"));
  EXPECT_EQ(ws.read("src/b.txt"), "mine");
  EXPECT_EQ(r.restored, (Paths{"src/b.txt"}));
}

TEST(CheckpointStore, AFileThatBecameAFolderAndBackIsRestored) {
  tavrel::testing::TempDir ws, folder;
  ws.put("x", "file x");
  ws.put("d/y", "file d/y");
  CheckpointStore store(ws.path().string(), folder.path());
  const Checkpoint cp = store.snapshot("one");
  fs::remove(ws.path() / "x");
  ws.put("x/inner", "now a folder");
  fs::remove_all(ws.path() / "d");
  ws.put("d", "now a file");
  const RestoreResult r = store.restore(cp.id);
  // Both directions at once: x/inner has to go before x can be a file again, and the file d before
  // the folder d can hold y.
  EXPECT_EQ(r.restored, (Paths{"d/y", "x"}));
  EXPECT_EQ(r.removed, (Paths{"d", "x/inner"}));
  // A folder shows up as a key with a trailing slash and an empty text.
  EXPECT_EQ(ws.snapshot(), (std::map<std::string, std::string>{{"d/", ""}, {"d/y", "file d/y"}, {"x", "file x"}}));
}

TEST(CheckpointStore, CheckpointsKeptInsideTheWorkspaceAreNotSnapshotted) {
  tavrel::testing::TempDir home;  // the home folder opened as the workspace
  home.put("notes.txt", "n");
  CheckpointStore store(home.path().string(), home.path() / ".tavrel" / "checkpoints");
  EXPECT_EQ(store.snapshot("one").files, 1u);
  // By now the first snapshot has filled the store's folder inside the workspace, so files of its
  // own would be counted here if they were not left out.
  const Checkpoint second = store.snapshot("two");
  EXPECT_EQ(second.files, 1u);
  EXPECT_TRUE(second.left_out.empty());  // the server's own folder is not reported as the user's
  home.put("new.txt", "x");
  EXPECT_EQ(store.restore(second.id).removed, (Paths{"new.txt"}));
  // To the restore, the repository's files could look like files created since the checkpoint;
  // removing them would destroy the checkpoints.
  EXPECT_TRUE(fs::exists(store.repository_folder() / "HEAD"));

  // The server's own folder given as off limits: its sessions are neither kept nor put back.
  home.put(".tavrel/sessions/a.json", "{}");
  // Uses the same checkpoint folder as the first store, but makes all of .tavrel off limits, not
  // just the checkpoints in it.
  CheckpointStore server_store(workspace::Workspace(home.path().string(), {(home.path() / ".tavrel").string()}),
                               home.path() / ".tavrel" / "checkpoints");
  const Checkpoint cp = server_store.snapshot("three");
  EXPECT_EQ(cp.files, 1u);
  home.put(".tavrel/sessions/a.json", "{\"changed\": true}");
  home.put(".tavrel/sessions/b.json", "{}");
  const RestoreResult r = server_store.restore(cp.id);
  // One session file was changed and one created since the checkpoint, and neither is touched or
  // reported.
  EXPECT_TRUE(r.restored.empty() && r.removed.empty());
  EXPECT_EQ(home.read(".tavrel/sessions/a.json"), "{\"changed\": true}");
  EXPECT_TRUE(fs::exists(home.path() / ".tavrel/sessions/b.json"));
}

TEST(CheckpointStore, RefusesWhatItCannotRestore) {
  tavrel::testing::TempDir ws, folder;
  ws.put("a.txt", "a");
  CheckpointStore store(ws.path().string(), folder.path());
  // The id has the right form, but nothing has been saved yet; this must be a CheckpointError like
  // the other refusals.
  EXPECT_THROW(store.restore(std::string(40, 'a')), CheckpointError);  // no checkpoints yet
  store.snapshot("one");
  // An id of the right form that names nothing, one of the wrong form, and an empty one.
  for (const std::string& id : {std::string(40, 'a'), std::string("not an id"), std::string("")})
    EXPECT_THROW(store.restore(id), CheckpointError) << id;
  EXPECT_THROW(CheckpointStore((ws.path() / "missing").string(), folder.path()), CheckpointError);

  // A workspace past the file limit gets no checkpoint rather than a partial one.
  ws.put("b.txt", "b");
  ws.put("c.txt", "c");
  CheckpointLimits two;
  // The workspace now holds a.txt, b.txt and c.txt, one more than allowed.
  two.max_files = 2;
  tavrel::testing::TempDir other_folder;
  CheckpointStore small(ws.path().string(), other_folder.path(), two);
  try {
    small.snapshot("too many");
    // Reached only if nothing was thrown; without it the test would pass when the limit is
    // ignored.
    ADD_FAILURE() << "a snapshot of 3 files with a limit of 2";
  } catch (const CheckpointError& e) {
    // The number in the message is the limit that was set, not the number of files found.
    EXPECT_STREQ(e.what(), "The workspace holds more than 2 files, too many for a checkpoint; none was taken.");
  }
}

TEST(CheckpointStore, TheWorkspaceIdIsStableAndPerFolder) {
  tavrel::testing::TempDir a, b;
  const std::string id = workspace_id(a.path().string());
  EXPECT_EQ(id.size(), 16u);
  // Another spelling of the same folder must lead to the same checkpoints, so the path is
  // normalized first.
  EXPECT_EQ(workspace_id(a.path().string() + "/./"), id);
  fs::create_directory_symlink(a.path(), b.path() / "link");
  EXPECT_EQ(workspace_id((b.path() / "link").string()), id);  // the resolved path counts
  // Folder b only contains the link to a, and its own id is still different.
  EXPECT_NE(workspace_id(b.path().string()), id);
}

}  // namespace
}  // namespace tavrel::checkpoints
