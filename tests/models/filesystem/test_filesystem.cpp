/*
 * Checks the edits of the file system model, first on plain strings, then on a real folder and on
 * a file system held in memory. Applying an edit returns a diff that holds the edit itself and its
 * reverse, and most of the tests rest on that pair: apply the edit, apply diff->backward, and
 * compare with the state before. The tests on disk work in a folder of their own that is cleared
 * before and after each test, and they compare whole snapshots of it, links included.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>

#include "models/filesystem/filesystem.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
// Takes start line, start character, end line, end character, all counted from 0; the end
// character is not part of the range.
const auto R = Range::from_shorthand;

std::string range_text(const Range& r) {
  return "(" + std::to_string(r.start.line) + ", " + std::to_string(r.start.character) + ")-(" +
         std::to_string(r.end.line) + ", " + std::to_string(r.end.character) + ")";
}

TEST(ReadRangeInStr, Cases) {
  struct Case {
    std::string text;
    Range range;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello world", R(0, 6, 0, 11), "world"},
      {"hello world", R(0, 2, 0, 4), "ll"},
      {"ab\ncd", R(0, 1, 1, 1), "b\nc"},
      {"a\nb\nc\n", R(1, 0, 2, 0), "b\n"},
      {"a\nb", R(1, 0, 2, 0), "b"},
      {"a\nbcd", Range::from_entire_file("a\nbcd"), "a\nbcd"},
      {"\u00e9t\u00e9\nx", R(0, 1, 0, 3), "t\u00e9"},
      {"ab", R(5, 0, 6, 0), ""},
      {"a\r\nb", R(0, 0, 0, 9), "a\r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileSystem::read_range_in_str(c.text, c.range), c.want) << "'" << c.text << "' " << range_text(c.range);
}

TEST(ApplyEditToStr, TextAndReverse) {
  struct Case {
    std::string text;
    Range range;
    std::string replacement, want_text;
    Range want_backward;
    std::string want_restored;
  };
  // The reverse covers what the replacement now occupies. Removing "b" from "abc" leaves the empty
  // range (0, 1)-(0, 1), where "b" goes back in; adding "éé" after "x" gives (0, 1)-(0, 3), two
  // characters though four bytes. The case with CRLF comes out with a plain LF, even on the line
  // that was not edited.
  const std::vector<Case> cases = {
      {"hello world", R(0, 0, 0, 5), "HELLO", "HELLO world", R(0, 0, 0, 5), "hello"},
      {"abc", R(0, 1, 0, 2), "", "ac", R(0, 1, 0, 1), "b"},
      {"ab\ncd", R(0, 1, 1, 1), "X\nY", "aX\nYd", R(0, 1, 1, 1), "b\nc"},
      {"a\nb\nc\n", R(1, 0, 2, 0), "B\n", "a\nB\nc\n", R(1, 0, 2, 0), "b\n"},
      {"\nabc", R(1, 0, 1, 1), "X", "\nXbc", R(1, 0, 1, 1), "a"},
      {"a\r\nb", R(1, 0, 1, 1), "c", "a\nc", R(1, 0, 1, 1), "b"},
      {"x", R(0, 1, 0, 1), "\u00e9\u00e9", "x\u00e9\u00e9", R(0, 1, 0, 3), ""},
  };
  for (const Case& c : cases) {
    const auto edit = std::make_shared<FileEdit>("f", c.range, c.replacement);
    const auto [text, diff] = FileSystem::apply_edit_to_str(c.text, edit);
    EXPECT_EQ(text, c.want_text) << c.text;
    // Compares pointers: the diff holds the very edit that was passed in, not a copy.
    EXPECT_EQ(diff->forward, edit);
    const auto& back = static_cast<const FileEdit&>(*diff->backward);
    EXPECT_EQ(back.filepath, "f");
    EXPECT_EQ(back.range, c.want_backward) << c.text;
    EXPECT_EQ(back.replacement, c.want_restored) << c.text;
    // Applied after the edit, the reverse gives the text back (line ends as LF).
    const auto [restored, _] = FileSystem::apply_edit_to_str(text, std::static_pointer_cast<FileEdit>(diff->backward));
    // A text with CR cannot come back exactly, because the edit has already turned its line ends
    // into LF.
    if (c.text.find('\r') == std::string::npos) {
      EXPECT_EQ(restored, c.text);
    }
  }
}

// The range ends on the last line, after its last character: "a\nbc" ends at (1, 2). A final line
// break opens one more, empty line, so "a\nb\n" ends at (2, 0).
TEST(RangeInFileWithContents, FromEntireFile) {
  const auto r = RangeInFileWithContents::from_entire_file("f", "a\nbc");
  EXPECT_EQ(r->range, R(0, 0, 1, 2));
  EXPECT_EQ(r->contents, "a\nbc");
  const auto empty = RangeInFileWithContents::from_entire_file("f", "");
  EXPECT_EQ(empty->range, R(0, 0, 0, 0));
  EXPECT_EQ(empty->contents, "");
  EXPECT_EQ(RangeInFile::from_entire_file("f", "a\nb\n")->range, R(0, 0, 2, 0));
  EXPECT_EQ(RangeInFileWithContents::from_range_in_file(RangeInFile("g", R(1, 0, 2, 0)), "x")->to_json_text(),
            R"({"filepath": "g", "range": {"start": {"line": 1, "character": 0}, )"
            R"("end": {"line": 2, "character": 0}}, "contents": "x"})");
}

TEST(RangeInFileWithContents, Union) {
  const RangeInFileWithContents first("f", R(0, 0, 2, 0), "a\nb\nc");
  const RangeInFileWithContents second("f", R(2, 0, 3, 0), "c\nd");
  auto u = first.union_with(second);
  EXPECT_EQ(u->range, R(0, 0, 3, 0));
  EXPECT_EQ(u->contents, "a\nb\nc\nd");
  // Order does not matter; the earlier one gives the first lines.
  EXPECT_EQ(second.union_with(first)->contents, "a\nb\nc\nd");
  const RangeInFileWithContents apart("f", R(0, 0, 1, 5), "a\nbbbbb");
  EXPECT_EQ(apart.union_with(second)->contents, "a\nbbbbb\nc\nd");
  EXPECT_THROW(first.union_with(RangeInFileWithContents("g", R(0, 0, 1, 0), "x")), std::invalid_argument);
}

// The contents count for equality, not just file and range, and equal values have to give equal
// hashes or a hash container would miss them.
TEST(RangeInFile, EqualityAndHash) {
  const RangeInFileWithContents a("f", R(0, 0, 1, 0), "x"), b("f", R(0, 0, 1, 0), "x"), c("f", R(0, 0, 1, 0), "y");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<RangeInFileWithContents>{}(a), std::hash<RangeInFileWithContents>{}(b));
  EXPECT_FALSE(a == c);
}

// ---------------------------------------------------------------- on disk

class RealFileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests do not meet in it, and it is emptied
    // first in case an earlier run was cut short.
    root_ = fs::path(testing::TempDir()) / ("tavrel-fs-" + std::string(testing::UnitTest::GetInstance()
                                                                          ->current_test_info()
                                                                          ->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub" / "deep");
    put("a.txt", "alpha\nline two\n");
    put("sub/b.txt", "beta \u00e9t\u00e9");
    put("sub/deep/c.txt", "gamma\n");
    put("sub/empty.txt", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps the bytes as given, CR included. The stream is a temporary and closes at the
  // end of the statement, so the text is on disk when put returns. The parent folder has to exist
  // already.
  void put(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel, std::ios::binary) << text; }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }

  // Every folder, every file with its bytes and every link with its target,
  // as lstat sees them.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string rel = e.path().lexically_relative(root_).string();
      // Links are asked for first, since is_directory follows a link and would report one to a
      // folder as a folder.
      if (e.is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_directory()) {
        // The slash tells an empty folder from an empty file, which would otherwise look the same
        // in the map.
        out[rel + "/"] = "";
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out[rel] = ss.str();
      }
    }
    return out;
  }

  fs::path root_;
  RealFileSystem disk_;
};

TEST_F(RealFileSystemTest, EveryEditFollowedByItsReverseLeavesTheFolderAsItWas) {
  struct Case {
    std::string name;
    FileSystemEditPtr edit;
  };
  // The cases share one folder, which works only because each is undone before the next begins. In
  // the sequence the later steps need the earlier ones (x.txt goes into the folder just made and
  // is then renamed), so its reverse has to undo them from last to first.
  const std::vector<Case> cases = {
      {"FileEdit", std::make_shared<FileEdit>(p("a.txt"), R(1, 0, 1, 4), "LINE")},
      {"FileEdit across lines", std::make_shared<FileEdit>(p("a.txt"), R(0, 2, 2, 0), "")},
      {"AddFile", std::make_shared<AddFile>(p("new.txt"), "new\n")},
      {"DeleteFile", std::make_shared<DeleteFile>(p("sub/b.txt"))},
      {"RenameFile", std::make_shared<RenameFile>(p("a.txt"), p("renamed.txt"))},
      {"AddDirectory", std::make_shared<AddDirectory>(p("newdir"))},
      {"DeleteDirectory", std::make_shared<DeleteDirectory>(p("sub"))},
      {"RenameDirectory", std::make_shared<RenameDirectory>(p("sub"), p("moved"))},
      {"DeleteDirectoryRecursive", std::make_shared<DeleteDirectoryRecursive>(p("sub"))},
      {"SequentialFileSystemEdit",
       std::make_shared<SequentialFileSystemEdit>(std::vector<FileSystemEditPtr>{
           std::make_shared<AddDirectory>(p("made")), std::make_shared<AddFile>(p("made/x.txt"), "x"),
           std::make_shared<RenameFile>(p("made/x.txt"), p("made/y.txt")),
           std::make_shared<DeleteDirectory>(p("sub/deep"))})},
  };
  for (const Case& c : cases) {
    const auto before = snapshot();
    const EditDiffPtr diff = disk_.apply_edit(c.edit);
    EXPECT_EQ(diff->forward, c.edit) << c.name;
    // Without this check an edit that did nothing would pass, as its reverse would have nothing to
    // restore.
    EXPECT_NE(snapshot(), before) << c.name << " changed nothing";
    disk_.apply_edit(diff->backward);
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(RealFileSystemTest, DeleteFileGivesBackTheText) {
  const auto diff = disk_.apply_edit(std::make_shared<DeleteFile>(p("a.txt")));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  // The text has to be read before the file is deleted; the reverse then carries it as the content
  // of a file to add.
  EXPECT_EQ(diff->backward->to_json_text(),
            "{\"filepath\": \"" + p("a.txt") + "\", \"content\": \"alpha\\nline two\\n\"}");
}

TEST_F(RealFileSystemTest, DeletedFolderIsRecreatedFolderFirst) {
  const auto diff = disk_.apply_edit(std::make_shared<DeleteDirectory>(p("sub")));
  EXPECT_FALSE(fs::exists(root_ / "sub"));
  // The reverse is made of several edits handed out one at a time. The folder has to come first,
  // because the files that follow are written into it.
  auto parts = diff->backward->next_edit();
  const auto first = parts->next();
  EXPECT_EQ(first->kind().name, "AddDirectory");
  EXPECT_EQ(static_cast<const AddDirectory&>(*first).path, p("sub"));
}

TEST_F(RealFileSystemTest, ReadsAndFailures) {
  // Both CRLF and a lone CR are read as LF, so this gives three lines; readlines keeps the line
  // break on each line that has one.
  put("crlf.txt", "a\r\nb\rc");
  EXPECT_EQ(disk_.read(p("crlf.txt")), "a\nb\nc");
  EXPECT_EQ(disk_.readlines(p("crlf.txt")), (std::vector<std::string>{"a\n", "b\n", "c"}));
  EXPECT_EQ(disk_.read_range_in_file(RangeInFile(p("a.txt"), R(1, 0, 1, 4))), "line");
  // The bytes ff and fe never occur in UTF-8, so reading this as text has to throw.
  put("binary.bin", std::string("\xff\xfe", 2));
  EXPECT_THROW(disk_.read(p("binary.bin")), std::runtime_error);
  EXPECT_THROW(disk_.read(p("missing.txt")), fs::filesystem_error);
  EXPECT_THROW(disk_.add_directory(p("sub")), fs::filesystem_error);
  EXPECT_THROW(disk_.delete_file(p("missing.txt")), fs::filesystem_error);
  // Called directly, this throws for a folder that the DeleteDirectory edit removes without
  // trouble: deletion has to go through apply_edit, which also yields the reverse.
  EXPECT_THROW(disk_.delete_directory(p("sub")), std::logic_error);
  EXPECT_TRUE(disk_.exists(p("sub")));
  EXPECT_FALSE(disk_.exists(p("nothing")));
  // Missing parents are made along the way, while adding a folder that is already there throws.
  disk_.add_directory(p("x/y/z"));
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y" / "z"));
}

// There is no rollback: what was done before the failing step stays on disk, the later steps are
// not tried, and the exception means that the caller gets no diff to undo the first part.
TEST_F(RealFileSystemTest, SequenceStopsAtTheFirstFailure) {
  const auto seq = std::make_shared<SequentialFileSystemEdit>(std::vector<FileSystemEditPtr>{
      std::make_shared<AddFile>(p("kept.txt"), "k"), std::make_shared<DeleteFile>(p("missing.txt")),
      std::make_shared<AddFile>(p("never.txt"), "n")});
  EXPECT_THROW(disk_.apply_edit(seq), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(root_ / "kept.txt"));
  EXPECT_FALSE(fs::exists(root_ / "never.txt"));
}

// Links inside a deleted folder are removed as links, never followed, and
// the reverse makes each link again with its target.
TEST_F(RealFileSystemTest, LinksAreRemovedNotFollowedAndComeBackAsLinks) {
  // Lies beside root_, not in it, so a deletion that followed the link would show as a missing
  // keep.txt. TearDown does not clear this folder; the test does so itself at both ends.
  const fs::path outside = fs::path(testing::TempDir()) / "tavrel-fs-outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // Three kinds of link: an absolute one to a folder, a relative one to a file and one whose
  // target does not exist. A relative target has to come back as it was written, not resolved.
  fs::create_directory_symlink(outside, root_ / "sub" / "to_folder");
  fs::create_symlink("../a.txt", root_ / "sub" / "to_file");
  fs::create_symlink("missing.txt", root_ / "sub" / "deep" / "dangling");
  const auto before = snapshot();
  ASSERT_EQ(before.at("sub/to_folder"), "-> " + outside.string());

  for (const FileSystemEditPtr& edit : {FileSystemEditPtr(std::make_shared<DeleteDirectoryRecursive>(p("sub"))),
                                        FileSystemEditPtr(std::make_shared<DeleteDirectory>(p("sub")))}) {
    const auto diff = disk_.apply_edit(edit);
    // symlink_status looks at the entry itself, so a link left behind at this place would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "sub")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(root_ / "a.txt"));
    disk_.apply_edit(diff->backward);
    EXPECT_EQ(snapshot(), before);
  }
  fs::remove_all(outside);
}

TEST_F(RealFileSystemTest, FilesWrittenInTheGlobalFolderAreTheUsersAloneOthersKeepTheUsualMode) {
  const char* previous = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv gave.
  const std::string saved = previous != nullptr ? previous : "";
  fs::create_directories(root_ / "home" / ".tavrel");
  setenv("HOME", p("home").c_str(), 1);
  const std::string welcome = p("home/.tavrel/calculator.py");
  disk_.write(welcome, "class Calculator: ...\n");
  // HOME belongs to the whole process, so it is put back right after the write; a variable that
  // was not set before is removed again rather than left empty.
  if (previous != nullptr) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(static_cast<int>(fs::status(welcome).permissions()), 0600);
  // A file of the user's project gets what their umask gives.
  const mode_t mask = ::umask(022);
  disk_.write(p("new.py"), "x = 1\n");
  ::umask(mask);
  EXPECT_EQ(static_cast<int>(fs::status(p("new.py")).permissions()), 0644);
  EXPECT_EQ(disk_.read(welcome), "class Calculator: ...\n");
}

TEST(FileSystem, UnknownEditKind) {
  VirtualFileSystem memory;
  try {
    // A Position is a record but no edit; the error names its kind.
    memory.apply_edit_record(std::make_shared<Position>(1, 2));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown FileSystemEdit type: Position");
  }
  // A configuration script can build a bare atomic edit; it used to recurse
  // until the stack ran out.
  for (const FileSystemEditPtr& edit :
       {FileSystemEditPtr(std::make_shared<AtomicFileSystemEdit>()),
        FileSystemEditPtr(std::make_shared<SequentialFileSystemEdit>(
            std::vector<FileSystemEditPtr>{std::make_shared<AtomicFileSystemEdit>()}))}) {
    try {
      memory.apply_edit(edit);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unknown FileSystemEdit type: AtomicFileSystemEdit");
    }
  }
}

TEST(VirtualFileSystem, Operations) {
  VirtualFileSystem memory({{"/w/a.txt", "one\ntwo"}, {"/w/sub/b.txt", "b"}, {"/wx/c.txt", "c"}});
  // In memory the lines come without their line breaks, unlike those from disk, and a missing path
  // gives std::out_of_range instead of a filesystem error.
  EXPECT_EQ(memory.readlines("/w/a.txt"), (std::vector<std::string>{"one", "two"}));
  EXPECT_THROW(memory.read("/w/none"), std::out_of_range);
  const auto diff = memory.apply_edit(std::make_shared<FileEdit>("/w/a.txt", R(1, 0, 1, 3), "2"));
  EXPECT_EQ(memory.read("/w/a.txt"), "one\n2");
  memory.apply_edit(diff->backward);
  EXPECT_EQ(memory.read("/w/a.txt"), "one\ntwo");

  // The prefix is matched as text: "/w" also moves "/wx/...".
  memory.rename_directory("/w", "/v");
  EXPECT_EQ(memory.to_json_text(), R"({"files": {"/v/a.txt": "one\ntwo", "/v/sub/b.txt": "b", "/vx/c.txt": "c"}})");

  const auto before = memory.files;
  // Deleting does respect the folder's boundary: "/v" takes its own two files and leaves
  // "/vx/c.txt".
  const auto removed = memory.apply_edit(std::make_shared<DeleteDirectory>("/v"));
  EXPECT_EQ(memory.files, (std::map<std::string, std::string>{{"/vx/c.txt", "c"}}));
  memory.apply_edit(removed->backward);
  EXPECT_EQ(memory.files, before);
  EXPECT_THROW(memory.rename_file("/none", "/x"), std::out_of_range);
}

}  // namespace
}  // namespace tavrel
