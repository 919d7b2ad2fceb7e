/*
 * Checks where the program keeps its files under the home folder and which calls create them.
 * Asking for a folder creates it, asking for the log or a session file creates at most folders,
 * and asking for the config file copies it from a template if it does not exist yet. Each fixture
 * test runs under a temporary home. The template is found through the data folder, which the
 * config tests redirect and the last test leaves at its real place.
 */
#include "libs/util/paths.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/temp_home.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::read_file;

// Creates missing parent folders, then replaces whatever the file held; binary mode keeps the
// bytes as given.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The temporary home is in place before the test body runs. global() only composes a path, so a
// folder found there was made by the function under test.
class PathsTest : public ::testing::Test {
 protected:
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
  // The parent folder was deleted as well, so both levels have to come back.
  EXPECT_TRUE(fs::is_directory(getSessionsFolderPath()));
  EXPECT_TRUE(fs::is_directory(getServerFolderPath()));
}

TEST_F(PathsTest, LogAndSessionFilePathsNeverCreateTheFile) {
  EXPECT_EQ(getLogFilePath(), (global() / "tavrel.log").string());
  EXPECT_EQ(getSessionFilePath("abc"), (global() / "sessions" / "abc.json").string());
  EXPECT_TRUE(fs::is_directory(global() / "sessions"));
  EXPECT_FALSE(fs::exists(global() / "tavrel.log"));
  EXPECT_FALSE(fs::exists(global() / "sessions" / "abc.json"));
}

TEST_F(PathsTest, SessionIdsThatAreNotPlainFileNamesAreRefused) {
  // These ids would leave the sessions folder or are not plain names. The last needs its length of
  // 3: cut at the NUL it would be "a", an ordinary name.
  const std::string refused[] = {"a/b", "/etc/passwd", "..\\x", "a\\b", "", ".", "..",
                                 std::string("a\0b", 3)};
  for (const auto& id : refused) {
    EXPECT_THROW(getSessionFilePath(id), InvalidSessionIdError) << "id: " << id;
  }
  // Dots are refused only as "." and ".."; "..." is an ordinary file name.
  const std::string accepted[] = {"3f2b9c1e-8a4d-4e6f-9b2a-1c3d5e7f9a0b", "a.b", "...", "-x"};
  for (const auto& id : accepted) {
    EXPECT_EQ(getSessionFilePath(id), (global() / "sessions" / (id + ".json")).string());
  }
}

// Points the data folder at install/bin while the template lies in install/constants, so the
// lookup has to reach a sibling of the data folder.
class ConfigFileTest : public PathsTest {
 protected:
  void SetUp() override {
    data_root_ = home_.path() / "install";
    fs::create_directories(data_root_ / "bin");
    set_data_folder_path_override((data_root_ / "bin").string());
  }
  // The override outlives the fixture; left set, it would send DataFolderTest to a temporary
  // folder.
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

  // Whatever the user's file holds, even nothing at all, it counts as existing and is left alone.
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
  // is_empty throws for a missing path, so this also requires the global folder to exist.
  EXPECT_TRUE(fs::is_empty(global()));

  write_file(template_path(), "late");
  // The earlier failure is not remembered: once the template exists, the same call succeeds.
  EXPECT_EQ(read_file(getConfigFilePath()), "late");
}

TEST(DataFolderTest, IsTheExecutablesFolderAndHoldsTheShippedTemplate) {
  // On Linux this link names the running executable, which gives the expected folder independently
  // of the tested code.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(getDataFolderPath(), exe.parent_path().string());
  EXPECT_EQ(find_data_file("cl100k_base.tiktoken"), (exe.parent_path() / "cl100k_base.tiktoken").string());
  // The build copies the template beside the executables' folders.
  const fs::path shipped = fs::path(TAVREL_BINARY_DIR) / "constants" / "default_config.py.txt";
  ASSERT_TRUE(fs::exists(shipped));
  EXPECT_EQ(getDefaultConfigFile(), read_file(shipped));
}

}  // namespace
}  // namespace tavrel
