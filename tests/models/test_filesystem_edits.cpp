/*
 * Checks the edit records by themselves, without applying them to a file system. An edit can be
 * turned into JSON, read back, copied with its paths moved to another root, or asked for a stream
 * that yields atomic edits one at a time until it returns null. Composite edits build on that
 * stream: a sequence flattens its parts into it, and a recursive folder deletion lists the disk
 * only when the stream is pulled. Diffs pair a forward edit with a backward one, and joining
 * several must reverse the order of the backward side.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "models/filesystem_edits.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Drains the stream until the null that marks its end. The kind's name is put before the JSON
// because the JSON has no kind tag, and a deletion of a file would otherwise look like any other
// record with just a filepath.
std::vector<std::string> pulled(const FileSystemEdit& edit) {
  std::vector<std::string> out;
  auto stream = edit.next_edit();
  while (auto e = stream->next()) out.push_back(e->kind().name + " " + e->to_json_text());
  return out;
}

TEST(FileEdit, Constructors) {
  EXPECT_EQ(FileEdit::from_append("f", "ab\n", "x")->range, Range::from_shorthand(1, 0, 1, 0));
  EXPECT_EQ(FileEdit::from_append("f", "ab", "x")->range, Range::from_shorthand(0, 2, 0, 2));
  EXPECT_EQ(FileEdit::from_append("f", "", "x")->range, Range::from_shorthand(0, 0, 0, 0));
  EXPECT_EQ(FileEdit::from_insertion("f", Position(2, 3), "x")->range, Range::from_shorthand(2, 3, 2, 3));
  const auto deletion = FileEdit::from_deletion("f", Range::from_shorthand(1, 2, 3, 4));
  EXPECT_EQ(deletion->range, Range::from_shorthand(1, 2, 3, 4));
  EXPECT_EQ(deletion->replacement, "");
}

// The diff and the sequence hold their edits through base-class pointers, yet the JSON must show
// the members of the concrete kind.
TEST(FileSystemEdits, JsonFormsCarryTheMembersOfTheKindHeld) {
  const EditDiff diff(std::make_shared<FileEdit>("a.py", Range::from_shorthand(0, 0, 0, 1), "x"),
                      std::make_shared<DeleteFile>("a.py"));
  EXPECT_EQ(diff.to_json_text(),
            R"({"forward": {"filepath": "a.py", "range": {"start": {"line": 0, "character": 0}, )"
            R"("end": {"line": 0, "character": 1}}, "replacement": "x"}, "backward": {"filepath": "a.py"}})");

  const SequentialFileSystemEdit seq({std::make_shared<RenameDirectory>("a", "b"), std::make_shared<AddFile>("f", "c")});
  EXPECT_EQ(seq.to_json_text(),
            R"({"edits": [{"path": "a", "new_path": "b"}, {"filepath": "f", "content": "c"}]})");

  const FileEditWithFullContents full(std::make_shared<FileEdit>("f", Range(), ""), "text");
  // Parsed rather than compared as text, so only this key is checked; it is in camel case, unlike
  // new_path or new_filepath.
  EXPECT_EQ(boost::json::parse(full.to_json_text()).as_object().at("fileContents"), "text");
}

// Writing and reading a diff is therefore lossy. The edits that come back are bare base objects,
// which can't be streamed or mapped and throw a logic error when asked. Reading through a concrete
// type, as with FileEdit below, keeps all of the fields.
TEST(FileSystemEdits, ReadingBackGivesTheDeclaredKind) {
  // No kind tag: a member declared as FileSystemEdit reads back as one, its
  // other members dropped.
  const auto diff = EditDiff::from_json(boost::json::parse(
      R"({"forward": {"filepath": "a", "content": "x"}, "backward": {"filepath": "a"}})"));
  EXPECT_EQ(diff->forward->kind().name, "FileSystemEdit");
  EXPECT_EQ(diff->to_json_text(), R"({"forward": {}, "backward": {}})");
  EXPECT_THROW(diff->forward->next_edit(), std::logic_error);
  EXPECT_THROW(diff->forward->with_mapped_paths("/a", "/b"), std::logic_error);

  const auto edit = FileEdit::from_json(boost::json::parse(
      R"({"filepath": "f", "range": {"start": {"line": 1, "character": 2}, "end": {"line": 1, "character": 3}},)"
      R"( "replacement": "r"})"));
  EXPECT_EQ(edit->range, Range::from_shorthand(1, 2, 1, 3));
}

// Null isn't accepted for a string field, and a missing field, such as range in the last check, is
// the same kind of error.
TEST(FileSystemEdits, ValidationNamesTheField) {
  try {
    AddFile::from_json(boost::json::parse(R"({"filepath": "f", "content": null})"));
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("content"), std::string::npos) << e.what();
  }
  EXPECT_THROW(FileEdit::from_json(boost::json::parse(R"({"filepath": "f", "replacement": ""})")), ValidationError);
}

// Nested sequences are expanded in place and in order, so a consumer sees only atomic edits and
// needs no recursion of its own.
TEST(FileSystemEdits, NextEditFlattensSequences) {
  const SequentialFileSystemEdit seq(
      {std::make_shared<AddFile>("a", ""),
       std::make_shared<SequentialFileSystemEdit>(std::vector<FileSystemEditPtr>{
           std::make_shared<DeleteFile>("b"), std::make_shared<RenameFile>("c", "d")})});
  EXPECT_EQ(pulled(seq), (std::vector<std::string>{R"(AddFile {"filepath": "a", "content": ""})",
                                                   R"(DeleteFile {"filepath": "b"})",
                                                   R"(RenameFile {"filepath": "c", "new_filepath": "d"})"}));
  // An atomic edit gives itself, the very object.
  auto add = std::make_shared<AddDirectory>("x");
  auto stream = add->next_edit();
  EXPECT_EQ(stream->next().get(), add.get());
  EXPECT_EQ(stream->next(), nullptr);
}

// The subfolder comes out as another recursive deletion instead of being expanded, so this stream
// covers one level and the consumer has to expand the nested edit in turn.
TEST(FileSystemEdits, RecursiveDeletionListsTheFolderWhenPulled) {
  const fs::path dir = fs::path(testing::TempDir()) / "tavrel-recursive-listing";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  const DeleteDirectoryRecursive edit(dir.string());
  auto stream = edit.next_edit();  // nothing listed yet
  std::vector<std::string> got;
  while (auto e = stream->next()) got.push_back(e->kind().name + " " + e->to_json_text());
  // Directory order is unspecified, so the entries are sorted before comparing. The last one is
  // left out of the sort because its place matters: the folder itself may go only after its
  // contents.
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "DeleteDirectoryRecursive {\"path\": \"" + (dir / "sub").string() + "\"}",
                     "DeleteFile {\"filepath\": \"" + (dir / "file.txt").string() + "\"}",
                     "DeleteDirectory {\"path\": \"" + dir.string() + "\"}"}));
  fs::remove_all(dir);
  // The folder is gone by now, so listing it fails with an exception instead of giving an empty
  // stream.
  EXPECT_THROW(DeleteDirectoryRecursive(dir.string()).next_edit()->next(), fs::filesystem_error);
}

// Later changes may depend on earlier ones, so the forward side runs 1, 2, 3 and the backward side
// 3, 2, 1. With no diffs, both sides are empty sequences rather than null.
TEST(EditDiff, FromSequenceUndoesTheLastChangeFirst) {
  std::vector<std::shared_ptr<EditDiff>> diffs;
  for (const char* name : {"1", "2", "3"})
    diffs.push_back(std::make_shared<EditDiff>(std::make_shared<AddFile>(name, ""), std::make_shared<DeleteFile>(name)));
  const auto seq = EditDiff::from_sequence(diffs);
  EXPECT_EQ(seq->to_json_text(),
            R"({"forward": {"edits": [{"filepath": "1", "content": ""}, {"filepath": "2", "content": ""}, )"
            R"({"filepath": "3", "content": ""}]}, "backward": {"edits": [{"filepath": "3"}, {"filepath": "2"}, )"
            R"({"filepath": "1"}]}})");
  EXPECT_EQ(EditDiff::from_sequence({})->to_json_text(), R"({"forward": {"edits": []}, "backward": {"edits": []}})");
}

// An absolute path below the first root moves to the second, and one outside it is left alone. The
// match is by whole components, so "/wx/a" isn't below "/w". A relative path is completed with the
// first root and not moved on to the second. Doubled slashes and "." parts are removed.
TEST(MapPath, Cases) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/w/src/a", "/c/src/a"},
      {"/other/a", "/other/a"},
      {"src/a", "/w/src/a"},
      {"/wx/a", "/wx/a"},
      {"/w", "/c"},
      {"/w//src/./a", "/c/src/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_path(c.path, "/w", "/c"), c.want) << c.path;
  // A relative path under a relative root stays.
  EXPECT_EQ(map_path("w/a", "w", "/c"), "w/a");
}

// Mapping gives back an edit of the same kind, with ranges unchanged, and reaches into the parts
// of a sequence. Each path follows the map_path rules by itself: in the rename, "/w/x" becomes
// "/c/x" while the relative "y" becomes "/w/y".
TEST(MapPath, WithMappedPathsMapsEveryPathField) {
  const auto rename = RenameDirectory("/w/a", "/w/b").with_mapped_paths("/w", "/c");
  EXPECT_EQ(rename->kind().name, "RenameDirectory");
  EXPECT_EQ(rename->to_json_text(), R"({"path": "/c/a", "new_path": "/c/b"})");
  const auto edit = FileEdit("/w/f", Range::from_shorthand(1, 0, 1, 2), "r").with_mapped_paths("/w", "/c");
  EXPECT_EQ(std::static_pointer_cast<FileEdit>(edit)->filepath, "/c/f");
  EXPECT_EQ(std::static_pointer_cast<FileEdit>(edit)->range, Range::from_shorthand(1, 0, 1, 2));
  const auto seq = SequentialFileSystemEdit({std::make_shared<RenameFile>("/w/x", "y"),
                                             std::make_shared<DeleteDirectoryRecursive>("/other")})
                       .with_mapped_paths("/w", "/c");
  EXPECT_EQ(seq->to_json_text(), R"({"edits": [{"filepath": "/c/x", "new_filepath": "/w/y"}, {"path": "/other"}]})");
}

}  // namespace
}  // namespace tavrel
