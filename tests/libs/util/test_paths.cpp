/*
 * Checks the path functions of the global folder, `.tavrel` under the home folder, and of the data
 * folder holding the shipped files. PathsTest gives each test its own temporary home and builds
 * the expected paths from it, while write_file and path_mode set up files and read back their
 * modes. ConfigFileTest adds a made-up install folder through an override that outlives a single
 * call, so TearDown has to clear it. DataFolderTest uses neither fixture and runs against the real
 * executable's folder, which holds only while no override is set.
 */
#include "libs/util/paths.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/temp_home.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::read_file;

// An output stream does not create folders, so the parents come first. An existing file is cut to
// the new text, and the temporary stream is closed at the end of its statement, so the text is
// written out before the next call reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// lstat looks at a link itself, not at its target. The mask drops the file type and keeps the mode
// bits: 0100600 becomes 0600. A missing path gives 0, which fails a comparison with 0700 or 0600.
unsigned path_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PathsTest : public ::testing::Test {
 protected:
  // Only builds the path and creates nothing, so a test can tell whether the code under test made
  // the folder.
  fs::path global() const { return home_.path() / ".tavrel"; }
  testing::TempHome home_;
};

TEST_F(PathsTest, FoldersAreCreatedOnEveryCall) {
  EXPECT_EQ(getGlobalFolderPath(), global().string());
  EXPECT_TRUE(fs::is_directory(global()));
  EXPECT_EQ(getSessionsFolderPath(), (global() / "sessions").string());
  EXPECT_EQ(getServerFolderPath(), (global() / "server").string());

  // Deleted while the server runs: the next use brings them back.
  fs::remove_all(global());
  // The getter runs as the argument, so its folder has to exist again by the time is_directory
  // looks, parent included.
  EXPECT_TRUE(fs::is_directory(getSessionsFolderPath()));
  EXPECT_TRUE(fs::is_directory(getServerFolderPath()));
}

// Made the user's alone when created, whatever the process's umask, which
// the server leaves as it is for the workspace files it writes.
TEST_F(PathsTest, TheGlobalFolderAndConfigAreCreatedPrivate) {
  // Under 022 a folder made with the usual 0777 would come out as 0755, so 0700 has to be asked
  // for by the code itself. The mask belongs to the whole process, hence the old one is put back
  // for later tests.
  const mode_t previous = ::umask(022);
  getSessionsFolderPath();
  getServerFolderPath();
  ::umask(previous);
  // The global folder was never asked for here: it is made on the way to the other two and must be
  // private all the same.
  EXPECT_EQ(path_mode(global()), 0700u);
  EXPECT_EQ(path_mode(global() / "sessions"), 0700u);
  EXPECT_EQ(path_mode(global() / "server"), 0700u);
}

// What an older version left readable is mended once; links and files of
// other folders are left alone.
TEST_F(PathsTest, AnOlderVersionsReadableFilesAreMadePrivate) {
  const fs::path sessions = global() / "sessions";
  const fs::path server = global() / "server";
  fs::create_directories(sessions);
  fs::create_directories(server / "data.ms");
  const fs::path outside = home_.path() / "project.py";
  const std::vector<fs::path> files = {global() / "tavrel.log", global() / "tavrel.log.1", global() / "telemetry.log",
                                       global() / "config.py", sessions / "s1.json",
                                       server / "context_index.sqlite3", server / "context_index.sqlite3-wal",
                                       server / "context_index.sqlite3-shm"};
  for (const fs::path& f : files) write_file(f, "x");
  // Already 0600, so it must be missing from the returned list, which names only what was changed.
  write_file(global() / "private.txt", "x");
  write_file(server / "meilisearch", "x");
  write_file(server / "data.ms" / "data.mdb", "x");
  write_file(outside, "x");
  // Changing modes through a link would reach its target, so `outside` shows whether the link was
  // followed.
  fs::create_symlink(outside, global() / "linked.py");
  // Modes are set outright, so the starting point does not depend on the umask of the test run.
  for (const fs::path& f : files) fs::permissions(f, fs::perms(0644));
  fs::permissions(global() / "private.txt", fs::perms(0600));
  fs::permissions(server / "meilisearch", fs::perms(0755));
  fs::permissions(server / "data.ms" / "data.mdb", fs::perms(0644));
  fs::permissions(outside, fs::perms(0644));
  fs::permissions(global(), fs::perms(0755));
  fs::permissions(sessions, fs::perms(0755));

  std::vector<std::string> mended = make_global_folder_private();
  // Both lists are sorted because the order of the returned paths is not part of what is checked.
  // Ten are expected: the global and sessions folders and the eight files.
  std::sort(mended.begin(), mended.end());
  std::vector<std::string> expected = {global().string(), sessions.string()};
  for (const fs::path& f : files) expected.push_back(f.string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mended, expected);
  EXPECT_EQ(path_mode(global()), 0700u);
  EXPECT_EQ(path_mode(sessions), 0700u);
  for (const fs::path& f : files) EXPECT_EQ(path_mode(f), 0600u) << f;
  EXPECT_EQ(path_mode(server / "meilisearch"), 0755u) << "the search engine is not the server's to change";
  EXPECT_EQ(path_mode(server / "data.ms" / "data.mdb"), 0644u);
  EXPECT_EQ(path_mode(outside), 0644u) << "a link's target is left alone";

  EXPECT_TRUE(make_global_folder_private().empty()) << "nothing is left to mend";
}

TEST_F(PathsTest, LogAndSessionFilePathsNeverCreateTheFile) {
  EXPECT_EQ(getLogFilePath(), (global() / "tavrel.log").string());
  EXPECT_EQ(getSessionFilePath("abc"), (global() / "sessions" / "abc.json").string());
  // Asking for a session's path makes the folder it goes in, though not the file.
  EXPECT_TRUE(fs::is_directory(global() / "sessions"));
  EXPECT_FALSE(fs::exists(global() / "tavrel.log"));
  EXPECT_FALSE(fs::exists(global() / "sessions" / "abc.json"));
}

TEST_F(PathsTest, SessionIdsThatAreNotPlainFileNamesAreRefused) {
  // The last id needs its length given: built from the literal alone, the string would stop at the
  // NUL and test just "a".
  const std::string refused[] = {"a/b", "/etc/passwd", "..\\x", "a\\b", "", ".", "..",
                                 std::string("a\0b", 3)};
  for (const auto& id : refused) {
    EXPECT_THROW(getSessionFilePath(id), InvalidSessionIdError) << "id: " << id;
  }
  // Dots are refused only as the whole names "." and "..". The extension is appended, not swapped
  // in, so "a.b" gives "a.b.json".
  const std::string accepted[] = {"3f2b9c1e-8a4d-4e6f-9b2a-1c3d5e7f9a0b", "a.b", "...", "-x"};
  for (const auto& id : accepted) {
    EXPECT_EQ(getSessionFilePath(id), (global() / "sessions" / (id + ".json")).string());
  }
}

class ConfigFileTest : public PathsTest {
 protected:
  void SetUp() override {
    // The data folder is install/bin and the template lies in install/constants, so it is looked
    // up from the data folder's parent. The template is not written here, which lets a test start
    // without one.
    data_root_ = home_.path() / "install";
    fs::create_directories(data_root_ / "bin");
    set_data_folder_path_override((data_root_ / "bin").string());
  }
  void TearDown() override { set_data_folder_path_override({}); }
  fs::path template_path() const { return data_root_ / "constants" / "default_config.py.txt"; }
  fs::path data_root_;
};

TEST_F(ConfigFileTest, CreatedFromTheTemplateOnceAndNeverRewritten) {
  write_file(template_path(), "config = TavrelConfig()\n# é\n");
  EXPECT_EQ(getDefaultConfigFile(), "config = TavrelConfig()\n# é\n");
  const std::string path = getConfigFilePath();
  EXPECT_EQ(path, (global() / "config.py").string());
  EXPECT_EQ(read_file(path), "config = TavrelConfig()\n# é\n");
  EXPECT_EQ(path_mode(path), 0600u) << "it may come to hold the user's keys";

  // Neither an empty file nor broken Python counts as a missing config: whatever the user left
  // there stays.
  for (const std::string user_text : {"", "this is (not python"}) {
    write_file(path, user_text);
    EXPECT_EQ(getConfigFilePath(), path);
    EXPECT_EQ(read_file(path), user_text);
  }
  // Only config.py is left behind in the global folder.
  for (const auto& entry : fs::directory_iterator(global())) {
    EXPECT_EQ(entry.path().filename(), "config.py");
  }
}

TEST_F(ConfigFileTest, MissingTemplateLeavesNoConfigAndTheNextCallRetries) {
  EXPECT_THROW(getDefaultConfigFile(), DataFileError);
  EXPECT_THROW(getConfigFilePath(), DataFileError);
  EXPECT_FALSE(fs::exists(global() / "config.py"));
  // is_empty throws when the path does not exist, so this also shows that the failed call made the
  // folder and left no partial file in it.
  EXPECT_TRUE(fs::is_empty(global()));

  write_file(template_path(), "late");
  EXPECT_EQ(read_file(getConfigFilePath()), "late");
}

TEST(DataFolderTest, IsTheExecutablesFolderAndHoldsTheShippedTemplate) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(getDataFolderPath(), exe.parent_path().string());
  EXPECT_EQ(find_data_file("cl100k_base.tiktoken"), (exe.parent_path() / "cl100k_base.tiktoken").string());
  // The build copies the template beside the executables' folders.
  const fs::path shipped = fs::path(TAVREL_BINARY_DIR) / "constants" / "default_config.py.txt";
  // Stops here when the template is absent, before the comparison below tries to read it.
  ASSERT_TRUE(fs::exists(shipped));
  EXPECT_EQ(getDefaultConfigFile(), read_file(shipped));
}

}  // namespace
}  // namespace tavrel
