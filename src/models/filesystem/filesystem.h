#pragma once
// File systems: the disk (RealFileSystem) and a map in memory
// (VirtualFileSystem), with the text operations at the heart of edit
// handling: cutting a range out of a text and applying a FileEdit to a text
// together with the edit that undoes it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/filesystem_edits.h"
#include "models/range_in_file.h"
#include "models/record.h"

namespace tavrel {

// Recreates the symbolic link `filepath` pointing at `target`: the reverse of
// deleting a link, which must come back as the link it was, not as a copy of
// the text it pointed at.
class AddSymbolicLink : public RecordBase<AddSymbolicLink, AtomicFileSystemEdit> {
 public:
  TAVREL_KIND(AddSymbolicLink)
  AddSymbolicLink() = default;
  AddSymbolicLink(std::string f, std::string t) : filepath(std::move(f)), target(std::move(t)) {}
  std::string filepath;
  std::string target;
  static void declare_fields(KindBuilder<AddSymbolicLink>& k);
  FileSystemEditPtr with_mapped_paths(const std::string& orig_root, const std::string& copy_root) const override;
};

class FileSystem : public RecordBase<FileSystem, AbstractModel> {
 public:
  TAVREL_KIND(FileSystem)

  virtual std::string read(const std::string& path) = 0;
  virtual std::vector<std::string> readlines(const std::string& path) = 0;
  virtual void write(const std::string& path, const std::string& content) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual std::string read_range_in_file(const RangeInFile& rif) = 0;
  virtual void rename_file(const std::string& filepath, const std::string& new_filepath) = 0;
  virtual void rename_directory(const std::string& path, const std::string& new_path) = 0;
  virtual void delete_file(const std::string& filepath) = 0;
  // Not implemented by either file system: a folder goes through apply_edit.
  virtual void delete_directory(const std::string& path) = 0;
  virtual void add_directory(const std::string& path) = 0;
  virtual EditDiffPtr apply_file_edit(const FileEditPtr& edit) = 0;

  // What removing a folder through apply_edit needs: the folder's files and
  // sub-folders (full paths), and the removal of the folder once empty.
  struct FolderEntries {
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  virtual FolderEntries list_directory(const std::string& path) = 0;
  virtual void remove_empty_directory(const std::string& path) = 0;

  // Symbolic links are deleted and recreated as links, never followed. The
  // target of the link at `path`, empty when it is no link (the in-memory
  // file system has none).
  virtual std::optional<std::string> link_target(const std::string& path);
  virtual void add_link(const std::string& path, const std::string& target);

  // The text of range `r` in `s`, cut at LFs; a range past the end of a line
  // or of the text reads to that end.
  static std::string read_range_in_str(std::string_view s, const Range& r);
  // The new text and the EditDiff of `edit` and the edit that restores `s`.
  static std::pair<std::string, EditDiffPtr> apply_edit_to_str(std::string_view s, const FileEditPtr& edit);

  // Carries out any file-system edit; the result's forward is `edit`. A
  // sequence stops at its first failing part: the parts before stay done.
  EditDiffPtr apply_edit(const FileSystemEditPtr& edit);
  // The same for a record of any kind: not a file-system edit is an error.
  EditDiffPtr apply_edit_record(const RecordPtr& edit);

 private:
  EditDiffPtr delete_folder(const FileSystemEditPtr& edit, const std::string& path);
  void empty_folder(const std::string& path, std::vector<EditDiffPtr>& results);
};

// The disk; texts are read and written as UTF-8, CR LF and CR read as LF.
class RealFileSystem : public RecordBase<RealFileSystem, FileSystem> {
 public:
  TAVREL_KIND(RealFileSystem)

  std::string read(const std::string& path) override;
  std::vector<std::string> readlines(const std::string& path) override;
  void write(const std::string& path, const std::string& content) override;
  bool exists(const std::string& path) override;
  std::string read_range_in_file(const RangeInFile& rif) override;
  void rename_file(const std::string& filepath, const std::string& new_filepath) override;
  void rename_directory(const std::string& path, const std::string& new_path) override;
  void delete_file(const std::string& filepath) override;
  void delete_directory(const std::string& path) override;
  // Creates missing parents too; a folder that exists already is an error.
  void add_directory(const std::string& path) override;
  EditDiffPtr apply_file_edit(const FileEditPtr& edit) override;
  std::optional<std::string> link_target(const std::string& path) override;
  // Fails when something exists at `path`.
  void add_link(const std::string& path, const std::string& target) override;
  FolderEntries list_directory(const std::string& path) override;
  void remove_empty_directory(const std::string& path) override;
};

// Files held in memory, by path; folders are implied by the paths.
class VirtualFileSystem : public RecordBase<VirtualFileSystem, FileSystem> {
 public:
  TAVREL_KIND(VirtualFileSystem)
  VirtualFileSystem() = default;
  explicit VirtualFileSystem(std::map<std::string, std::string> f) : files(std::move(f)) {}

  std::map<std::string, std::string> files;
  static void declare_fields(KindBuilder<VirtualFileSystem>& k);

  std::string read(const std::string& path) override;
  std::vector<std::string> readlines(const std::string& path) override;
  void write(const std::string& path, const std::string& content) override;
  bool exists(const std::string& path) override;
  std::string read_range_in_file(const RangeInFile& rif) override;
  void rename_file(const std::string& filepath, const std::string& new_filepath) override;
  // Moves every entry whose path begins with the text `path`.
  void rename_directory(const std::string& path, const std::string& new_path) override;
  void delete_file(const std::string& filepath) override;
  void delete_directory(const std::string& path) override;
  void add_directory(const std::string& path) override;
  EditDiffPtr apply_file_edit(const FileEditPtr& edit) override;
  FolderEntries list_directory(const std::string& path) override;
  void remove_empty_directory(const std::string& path) override;

 private:
  std::string& entry(const std::string& path);
};

}  // namespace tavrel
