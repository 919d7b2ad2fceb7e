// applyFileSystemEdit and readRangeInFile, as every IDE connection shares
// them, against the test IDE and a temporary folder.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/ide_protocol.h"
#include "support/fake_ide.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

using namespace tavrel;
using tavrel::testing::FakeIde;
using tavrel::testing::run_async;
using tavrel::testing::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Googletest builds a new fixture object for each test, so a test starts with its own temporary
// folder and fake IDE. The EditDiff that apply returns carries the reverse edit, which the
// round-trip tests feed into apply again to check the undo.
class ApplyFileSystemEdit : public ::testing::Test {
 protected:
  // Runs the coroutine to its end before returning, so the captured references to edit and diff
  // stay valid. An exception from the edit comes out of this call; FailuresNameTheirCause depends
  // on that.
  EditDiffPtr apply(RecordPtr edit) {
    EditDiffPtr diff;
    run_async([&]() -> asio::awaitable<void> { diff = co_await ide->applyFileSystemEdit(edit); });
    return diff;
  }

  TempDir dir;
  std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
};

TEST_F(ApplyFileSystemEdit, ReadRangeInFileCutsTheRangeOutOfTheIdesText) {
  ide->script("readFile", {{"contents", "one\ntwo\nthree\nfour\nfive"}});
  std::string text;
  run_async([&]() -> asio::awaitable<void> {
    text = co_await ide->readRangeInFile(RangeInFile("/f.py", Range{{1, 1}, {2, 3}}));
  });
  EXPECT_EQ(text, "wo\nthr");
  ASSERT_EQ(ide->sent.size(), 1u);
  EXPECT_EQ(ide->sent[0].type, "readFile");
  EXPECT_EQ(ide->sent[0].data.at("filepath"), "/f.py");
}

TEST_F(ApplyFileSystemEdit, AddFileAndItsReverseLeaveNothingBehind) {
  const std::string file = dir / "new.txt";
  auto diff = apply(std::make_shared<AddFile>(file, "hello"));
  EXPECT_EQ(dir.read("new.txt"), "hello");
  apply(diff->backward);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ApplyFileSystemEdit, DeleteFileReadsThroughTheIdeAndItsReverseRestoresTheText) {
  dir.put("a.txt", "on disk");
  // The reply differs from the file on disk so that the test can tell the two apart: the reverse
  // edit must hold the IDE's text.
  ide->script("readFile", {{"contents", "unsaved text in the editor"}});
  auto diff = apply(std::make_shared<DeleteFile>(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  apply(diff->backward);
  EXPECT_EQ(dir.read("a.txt"), "unsaved text in the editor");
}

TEST_F(ApplyFileSystemEdit, DeleteDirectoryRemovesEverythingAndItsReverseRestoresIt) {
  dir.put("top/a.txt", "alpha\n");
  dir.put("top/sub/b.txt", "beta");
  const auto before = dir.snapshot();
  auto diff = apply(std::make_shared<DeleteDirectory>(dir / "top"));
  EXPECT_FALSE(fs::exists(dir / "top"));
  apply(diff->backward);
  EXPECT_EQ(dir.snapshot(), before);
}

TEST_F(ApplyFileSystemEdit, SequenceForwardIsTheEditAndBackwardUndoesTheLastFirst) {
  auto seq = std::make_shared<SequentialFileSystemEdit>(std::vector<FileSystemEditPtr>{
      std::make_shared<AddFile>(dir / "1.txt", "a"), std::make_shared<AddFile>(dir / "2.txt", "b")});
  auto diff = apply(seq);
  EXPECT_EQ(diff->forward, seq);
  auto backward = std::dynamic_pointer_cast<SequentialFileSystemEdit>(diff->backward);
  ASSERT_TRUE(backward);
  ASSERT_EQ(backward->edits.size(), 2u);
  // Undoing an AddFile is a DeleteFile. 2.txt was added last, so its removal stands first in the
  // list.
  EXPECT_EQ(std::dynamic_pointer_cast<DeleteFile>(backward->edits[0])->filepath, dir / "2.txt");
  EXPECT_EQ(std::dynamic_pointer_cast<DeleteFile>(backward->edits[1])->filepath, dir / "1.txt");
}

TEST_F(ApplyFileSystemEdit, FileEditReverseComesFromTheReplyAlone) {
  dir.put("one.py", "old line");
  // The range spans characters 0 up to 8, the full length of "old line". No readFile is sent, so
  // the text for the reverse has to come out of the IDE's answer to the edit itself.
  auto edit = std::make_shared<FileEdit>(dir / "one.py", Range{{0, 0}, {0, 8}}, "new text");
  auto diff = apply(edit);
  EXPECT_EQ(dir.read("one.py"), "new text");
  EXPECT_TRUE(ide->sent_of("readFile").empty());
  apply(diff->backward);
  EXPECT_EQ(dir.read("one.py"), "old line");
}

TEST_F(ApplyFileSystemEdit, RenamesAndFoldersRoundTrip) {
  dir.put("a.txt", "x");
  dir.put("d/b.txt", "y");
  const auto before = dir.snapshot();
  std::vector<EditDiffPtr> diffs;
  for (RecordPtr edit : std::vector<RecordPtr>{std::make_shared<RenameFile>(dir / "a.txt", dir / "c.txt"),
                                               std::make_shared<RenameDirectory>(dir / "d", dir / "e"),
                                               std::make_shared<AddDirectory>(dir / "n/m")})
    diffs.push_back(apply(edit));
  EXPECT_TRUE(fs::exists(dir / "c.txt"));
  EXPECT_TRUE(fs::exists(dir / "e/b.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "n/m"));
  // Undo runs from the newest diff to the oldest, so a reverse edit meets the folder state that
  // its forward edit left.
  for (auto it = diffs.rbegin(); it != diffs.rend(); ++it) apply((*it)->backward);
  auto after = dir.snapshot();
  after.erase("n/");  // the missing parent made on the way stays
  EXPECT_EQ(after, before);
}

TEST_F(ApplyFileSystemEdit, FailuresNameTheirCause) {
  dir.put("exists/x", "");
  EXPECT_ANY_THROW(apply(std::make_shared<AddDirectory>(dir / "exists")));
  try {
    // apply takes a RecordPtr, so a record of a non-edit kind compiles and has to be refused at
    // run time, with the kind's name in the message.
    apply(std::make_shared<RangeInFile>("f", Range{}));
    FAIL() << "a record that is no edit was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown FileSystemEdit type: RangeInFile");
  }
}

}  // namespace
