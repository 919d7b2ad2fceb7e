#pragma once
// File-system edits: every change to the user's files is first a value of one
// of these kinds, then carried out (through the IDE or a FileSystem), which
// yields an EditDiff: the edit and the edit that undoes it.
//
// The kinds form a class tree; a record held in a FileSystemEdit field keeps
// its kind, and its JSON form shows the members of that kind (no kind tag).

#include <memory>
#include <string>
#include <vector>

#include "models/range.h"
#include "models/record.h"

namespace tavrel {

class FileSystemEdit;
using FileSystemEditPtr = std::shared_ptr<FileSystemEdit>;

// A lazy sequence of edits, pulled one at a time.
class EditStream {
 public:
  virtual ~EditStream() = default;
  // The next edit, or null when there is none.
  virtual FileSystemEditPtr next() = 0;
};

class FileSystemEdit : public RecordBase<FileSystemEdit, PlainRecord>,
                       public std::enable_shared_from_this<FileSystemEdit> {
 public:
  TAVREL_KIND(FileSystemEdit)

  // The edits that carry this one out, one after another. Not implemented
  // for the base kind (a record read back from JSON as a bare FileSystemEdit).
  virtual std::unique_ptr<EditStream> next_edit() const;
  // A copy of the edit with its paths moved from `orig_root` to `copy_root`.
  virtual FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const;

 protected:
  // This very record when it is shared, else a copy of it.
  FileSystemEditPtr self() const;
};

// An edit carried out as one action; its next_edit() gives itself.
class AtomicFileSystemEdit : public RecordBase<AtomicFileSystemEdit, FileSystemEdit> {
 public:
  TAVREL_KIND(AtomicFileSystemEdit)
  std::unique_ptr<EditStream> next_edit() const override;
};

class FileEdit : public RecordBase<FileEdit, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(FileEdit)
  FileEdit() = default;
  FileEdit(std::string f, Range r, std::string repl)
      : filepath(std::move(f)), range(std::move(r)), replacement(std::move(repl)) {}

  std::string filepath;
  Range range;
  std::string replacement;
  static void declare_fields(KindBuilder<FileEdit>& k);

  static std::shared_ptr<FileEdit> from_deletion(std::string filepath, Range range);
  static std::shared_ptr<FileEdit> from_insertion(std::string filepath, Position position, std::string content);
  // Adds text after the last character of a file whose text was `previous_content`.
  static std::shared_ptr<FileEdit> from_append(std::string filepath, std::string_view previous_content,
                                               std::string appended_content);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};
using FileEditPtr = std::shared_ptr<FileEdit>;

class AddFile : public RecordBase<AddFile, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(AddFile)
  AddFile() = default;
  AddFile(std::string f, std::string c) : filepath(std::move(f)), content(std::move(c)) {}
  std::string filepath;
  std::string content;
  static void declare_fields(KindBuilder<AddFile>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class DeleteFile : public RecordBase<DeleteFile, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(DeleteFile)
  DeleteFile() = default;
  explicit DeleteFile(std::string f) : filepath(std::move(f)) {}
  std::string filepath;
  static void declare_fields(KindBuilder<DeleteFile>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class RenameFile : public RecordBase<RenameFile, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(RenameFile)
  RenameFile() = default;
  RenameFile(std::string f, std::string n) : filepath(std::move(f)), new_filepath(std::move(n)) {}
  std::string filepath;
  std::string new_filepath;
  static void declare_fields(KindBuilder<RenameFile>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class AddDirectory : public RecordBase<AddDirectory, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(AddDirectory)
  AddDirectory() = default;
  explicit AddDirectory(std::string p) : path(std::move(p)) {}
  std::string path;
  static void declare_fields(KindBuilder<AddDirectory>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class DeleteDirectory : public RecordBase<DeleteDirectory, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(DeleteDirectory)
  DeleteDirectory() = default;
  explicit DeleteDirectory(std::string p) : path(std::move(p)) {}
  std::string path;
  static void declare_fields(KindBuilder<DeleteDirectory>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class RenameDirectory : public RecordBase<RenameDirectory, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(RenameDirectory)
  RenameDirectory() = default;
  RenameDirectory(std::string p, std::string n) : path(std::move(p)), new_path(std::move(n)) {}
  std::string path;
  std::string new_path;
  static void declare_fields(KindBuilder<RenameDirectory>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

// Deletes a folder on disk by expanding into single deletions. The entries
// come first (sub-folders as further recursive deletions, files as
// DeleteFile) and the emptied folder last, so that carrying the edits out in
// order works and every deletion has its reverse. The folder is listed when
// the first edit is pulled.
class DeleteDirectoryRecursive : public RecordBase<DeleteDirectoryRecursive, FileSystemEdit> {
 public:
  TAVREL_KIND(DeleteDirectoryRecursive)
  DeleteDirectoryRecursive() = default;
  explicit DeleteDirectoryRecursive(std::string p) : path(std::move(p)) {}
  std::string path;
  static void declare_fields(KindBuilder<DeleteDirectoryRecursive>& k);
  std::unique_ptr<EditStream> next_edit() const override;
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class SequentialFileSystemEdit : public RecordBase<SequentialFileSystemEdit, FileSystemEdit> {
 public:
  TAVREL_KIND(SequentialFileSystemEdit)
  SequentialFileSystemEdit() = default;
  explicit SequentialFileSystemEdit(std::vector<FileSystemEditPtr> e) : edits(std::move(e)) {}
  std::vector<FileSystemEditPtr> edits;
  static void declare_fields(KindBuilder<SequentialFileSystemEdit>& k);
  // The members' own edits in list order, nested sequences flattened.
  std::unique_ptr<EditStream> next_edit() const override;
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

// An edit with the whole text of the file it applies to, before the edit.
class FileEditWithFullContents : public RecordBase<FileEditWithFullContents, PlainRecord> {
 public:
  TAVREL_KIND(FileEditWithFullContents)
  FileEditWithFullContents() = default;
  FileEditWithFullContents(FileEditPtr e, std::string c) : fileEdit(std::move(e)), fileContents(std::move(c)) {}
  FileEditPtr fileEdit;
  std::string fileContents;
  static void declare_fields(KindBuilder<FileEditWithFullContents>& k);
};

// An edit and the edit that undoes it.
class EditDiff : public RecordBase<EditDiff, PlainRecord> {
 public:
  TAVREL_KIND(EditDiff)
  EditDiff() = default;
  EditDiff(FileSystemEditPtr f, FileSystemEditPtr b) : forward(std::move(f)), backward(std::move(b)) {}
  FileSystemEditPtr forward;
  FileSystemEditPtr backward;
  static void declare_fields(KindBuilder<EditDiff>& k);

  // Forwards in the given order, backwards in reverse order: the last change
  // is undone first.
  static std::shared_ptr<EditDiff> from_sequence(const std::vector<std::shared_ptr<EditDiff>>& diffs);
};
using EditDiffPtr = std::shared_ptr<EditDiff>;

// `path` moved from the root folder `orig_root` to `copy_root`. Whether the
// path lies under the root is decided on its components, without looking at
// the disk: an absolute path under the root is moved, a relative path not
// under it is taken relative to the root, other paths stay as they are.
std::string map_path(const std::string& path, const std::string& orig_root, const std::string& copy_root);

}  // namespace tavrel
