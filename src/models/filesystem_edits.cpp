/*
 * Breaks file-system edits down into streams of parts, builds common text edits, moves edits from
 * one root folder to another, and combines diffs into one that can be undone. A consumer calls
 * next_edit on an edit and pulls from the stream until it returns null; atomic edits yield
 * themselves, while sequences and recursive folder deletions yield several parts. Streams work
 * lazily, so the consumer should carry out each part before pulling the next. The
 * with_mapped_paths methods leave the original edit untouched and pass its paths through map_path.
 */
#include "models/filesystem_edits.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tavrel {

// ---------------------------------------------------------------- kinds

TAVREL_DEFINE_KIND(FileSystemEdit, "models")
TAVREL_DEFINE_KIND(AtomicFileSystemEdit, "models")

void FileEdit::declare_fields(KindBuilder<FileEdit>& k) {
  k.field(&FileEdit::filepath, "filepath").required();
  k.field(&FileEdit::range, "range").required();
  k.field(&FileEdit::replacement, "replacement").required();
}
TAVREL_DEFINE_KIND(FileEdit, "models")

void AddFile::declare_fields(KindBuilder<AddFile>& k) {
  k.field(&AddFile::filepath, "filepath").required();
  k.field(&AddFile::content, "content").required();
}
TAVREL_DEFINE_KIND(AddFile, "models")

void DeleteFile::declare_fields(KindBuilder<DeleteFile>& k) { k.field(&DeleteFile::filepath, "filepath").required(); }
TAVREL_DEFINE_KIND(DeleteFile, "models")

void RenameFile::declare_fields(KindBuilder<RenameFile>& k) {
  k.field(&RenameFile::filepath, "filepath").required();
  k.field(&RenameFile::new_filepath, "new_filepath").required();
}
TAVREL_DEFINE_KIND(RenameFile, "models")

void AddDirectory::declare_fields(KindBuilder<AddDirectory>& k) { k.field(&AddDirectory::path, "path").required(); }
TAVREL_DEFINE_KIND(AddDirectory, "models")

void DeleteDirectory::declare_fields(KindBuilder<DeleteDirectory>& k) {
  k.field(&DeleteDirectory::path, "path").required();
}
TAVREL_DEFINE_KIND(DeleteDirectory, "models")

void RenameDirectory::declare_fields(KindBuilder<RenameDirectory>& k) {
  k.field(&RenameDirectory::path, "path").required();
  k.field(&RenameDirectory::new_path, "new_path").required();
}
TAVREL_DEFINE_KIND(RenameDirectory, "models")

void DeleteDirectoryRecursive::declare_fields(KindBuilder<DeleteDirectoryRecursive>& k) {
  k.field(&DeleteDirectoryRecursive::path, "path").required();
}
TAVREL_DEFINE_KIND(DeleteDirectoryRecursive, "models")

void SequentialFileSystemEdit::declare_fields(KindBuilder<SequentialFileSystemEdit>& k) {
  k.field(&SequentialFileSystemEdit::edits, "edits").required();
}
TAVREL_DEFINE_KIND(SequentialFileSystemEdit, "models")

void FileEditWithFullContents::declare_fields(KindBuilder<FileEditWithFullContents>& k) {
  k.field(&FileEditWithFullContents::fileEdit, "fileEdit").required();
  k.field(&FileEditWithFullContents::fileContents, "fileContents").required();
}
TAVREL_DEFINE_KIND(FileEditWithFullContents, "models")

void EditDiff::declare_fields(KindBuilder<EditDiff>& k) {
  k.field(&EditDiff::forward, "forward").required();
  k.field(&EditDiff::backward, "backward").required();
}
TAVREL_DEFINE_KIND(EditDiff, "models")

// ---------------------------------------------------------------- streams

namespace {

// A stream of one edit: the exchange hands it out and leaves null behind, so later calls report
// the end.
class SingleEdit : public EditStream {
 public:
  explicit SingleEdit(FileSystemEditPtr e) : edit_(std::move(e)) {}
  FileSystemEditPtr next() override { return std::exchange(edit_, nullptr); }

 private:
  FileSystemEditPtr edit_;
};

// Chains the streams of the listed edits. Sequences nested in the list are flattened on the way,
// because their own next_edit returns another stream of this class.
class EditsInOrder : public EditStream {
 public:
  explicit EditsInOrder(std::vector<FileSystemEditPtr> edits) : edits_(std::move(edits)) {}
  FileSystemEditPtr next() override {
    while (index_ < edits_.size()) {
      if (!current_) {
        // Checked only when the position is reached, so the edits before a null one have already
        // been handed out by then.
        if (!edits_[index_]) throw std::invalid_argument("a sequence of file-system edits holds a null edit");
        current_ = edits_[index_]->next_edit();
      }
      // A stream that has run dry, or was empty from the start, moves the loop on to the next
      // edit. Null is returned only after the last one, since callers take null as the end.
      if (FileSystemEditPtr e = current_->next()) return e;
      current_.reset();
      ++index_;
    }
    return nullptr;
  }

 private:
  std::vector<FileSystemEditPtr> edits_;
  std::size_t index_ = 0;
  std::unique_ptr<EditStream> current_;
};

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // The slash is added only between two parts: "a" and "a/" with "b" both give "a/b", "/" with "b"
  // gives "/b", and an empty dir gives plain "b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Yields one edit for each direct entry of the folder and then the removal of the folder itself.
// Sub-folders come out as DeleteDirectoryRecursive, which the consumer has to expand in turn.
class FolderDeletion : public EditStream {
 public:
  explicit FolderDeletion(std::string path) : path_(std::move(path)) {}
  FileSystemEditPtr next() override {
    if (!listed_) {
      // Listed only now, when the first edit is pulled; fails when the folder
      // is missing or not a folder.
      for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        // A link is deleted as a file, never followed into what it points at.
        const bool folder = entry.is_directory() && !entry.is_symlink();
        entries_.push_back({join_path(path_, entry.path().filename().string()), folder});
      }
      // The whole listing is kept before the first edit goes out, so deletions made between two
      // pulls cannot disturb a running directory iteration.
      listed_ = true;
    }
    if (index_ < entries_.size()) {
      const Entry& e = entries_[index_++];
      if (e.folder) return std::make_shared<DeleteDirectoryRecursive>(e.path);
      return std::make_shared<DeleteFile>(e.path);
    }
    // Comes last because the folder must be empty by then; for an empty folder it is the only
    // edit. The flag makes the call after it return null.
    if (!done_) {
      done_ = true;
      return std::make_shared<DeleteDirectory>(path_);
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::string path;
    bool folder;
  };
  std::string path_;
  bool listed_ = false;
  bool done_ = false;
  std::vector<Entry> entries_;
  std::size_t index_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- operations

std::unique_ptr<EditStream> FileSystemEdit::next_edit() const {
  throw std::logic_error("next_edit is not implemented for " + kind().name);
}

FileSystemEditPtr FileSystemEdit::with_mapped_paths(const std::string&, const std::string&) const {
  throw std::logic_error("with_mapped_paths is not implemented for " + kind().name);
}

FileSystemEditPtr FileSystemEdit::self() const {
  // An edit owned by a shared_ptr is returned as that same object, with const cast away. One that
  // is not, such as a local variable, has no owner to share, so lock gives null and a clone is
  // returned instead.
  if (auto shared = std::const_pointer_cast<FileSystemEdit>(weak_from_this().lock())) return shared;
  return std::static_pointer_cast<FileSystemEdit>(clone());
}

std::unique_ptr<EditStream> AtomicFileSystemEdit::next_edit() const { return std::make_unique<SingleEdit>(self()); }

std::unique_ptr<EditStream> DeleteDirectoryRecursive::next_edit() const {
  return std::make_unique<FolderDeletion>(path);
}

std::unique_ptr<EditStream> SequentialFileSystemEdit::next_edit() const {
  // The stream gets its own copy of the list, so it stays valid if this sequence is changed or
  // destroyed, though the edits themselves are shared.
  return std::make_unique<EditsInOrder>(edits);
}

std::shared_ptr<FileEdit> FileEdit::from_deletion(std::string filepath, Range range) {
  return std::make_shared<FileEdit>(std::move(filepath), std::move(range), "");
}

std::shared_ptr<FileEdit> FileEdit::from_insertion(std::string filepath, Position position, std::string content) {
  // An empty range replaces nothing, so the content goes in at the position and the existing text
  // stays.
  return std::make_shared<FileEdit>(std::move(filepath), Range(position, position), std::move(content));
}

std::shared_ptr<FileEdit> FileEdit::from_append(std::string filepath, std::string_view previous_content,
                                                std::string appended_content) {
  // The position is worked out now, from previous_content, so the edit appends correctly only if
  // the file still holds that text when the edit is applied.
  const Position end = Position::from_end_of_file(previous_content);
  return std::make_shared<FileEdit>(std::move(filepath), Range(end, end), std::move(appended_content));
}

FileSystemEditPtr FileEdit::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->filepath = map_path(filepath, o, c);
  return e;
}

FileSystemEditPtr AddFile::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->filepath = map_path(filepath, o, c);
  return e;
}

FileSystemEditPtr DeleteFile::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->filepath = map_path(filepath, o, c);
  return e;
}

FileSystemEditPtr RenameFile::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->filepath = map_path(filepath, o, c);
  // Both names are mapped separately, so a rename with only one end under the original root
  // changes just that end.
  e->new_filepath = map_path(new_filepath, o, c);
  return e;
}

FileSystemEditPtr AddDirectory::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->path = map_path(path, o, c);
  return e;
}

FileSystemEditPtr DeleteDirectory::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->path = map_path(path, o, c);
  return e;
}

FileSystemEditPtr RenameDirectory::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->path = map_path(path, o, c);
  e->new_path = map_path(new_path, o, c);
  return e;
}

FileSystemEditPtr DeleteDirectoryRecursive::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->path = map_path(path, o, c);
  return e;
}

// Maps each part through its own override, nested sequences included, and keeps the order. A null
// part throws before any new sequence is built.
FileSystemEditPtr SequentialFileSystemEdit::with_mapped_paths(const std::string& o, const std::string& c) const {
  std::vector<FileSystemEditPtr> mapped;
  mapped.reserve(edits.size());
  for (const auto& e : edits) {
    if (!e) throw std::invalid_argument("a sequence of file-system edits holds a null edit");
    mapped.push_back(e->with_mapped_paths(o, c));
  }
  return std::make_shared<SequentialFileSystemEdit>(std::move(mapped));
}

// Joins diffs, given in the order they were applied, into one. Backwards are gathered from the
// last to the first, because a later edit may rest on an earlier one: after adding a folder and
// then a file in it, the file must go first. No diffs give two empty sequences; the pointers must
// not be null.
std::shared_ptr<EditDiff> EditDiff::from_sequence(const std::vector<std::shared_ptr<EditDiff>>& diffs) {
  std::vector<FileSystemEditPtr> forwards, backwards;
  forwards.reserve(diffs.size());
  backwards.reserve(diffs.size());
  for (const auto& d : diffs) forwards.push_back(d->forward);
  for (auto it = diffs.rbegin(); it != diffs.rend(); ++it) backwards.push_back((*it)->backward);
  return std::make_shared<EditDiff>(std::make_shared<SequentialFileSystemEdit>(std::move(forwards)),
                                    std::make_shared<SequentialFileSystemEdit>(std::move(backwards)));
}

// ---------------------------------------------------------------- map_path

namespace {

// The components of a path as a path library sees them: empty and "."
// components dropped, nothing else resolved.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes path.size() so that the piece after a final slash is visited too; being
  // empty, it is dropped. For example, "/a//./b/" gives "a" and "b".
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = slash + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

// Moves an absolute path under orig_root to the same place under copy_root: with the roots "/repo"
// and "/tmp/copy", "/repo/src/a.cpp" becomes "/tmp/copy/src/a.cpp". An absolute path elsewhere is
// returned unchanged.
std::string map_path(const std::string& path, const std::string& orig_root, const std::string& copy_root) {
  const auto parts = components(path);
  const auto root = components(orig_root);
  bool under = is_absolute(path) == is_absolute(orig_root) && root.size() <= parts.size();
  // Whole components are compared, not text prefixes, so "/repo2/a" does not count as lying under
  // "/repo".
  for (std::size_t i = 0; under && i < root.size(); ++i) under = parts[i] == root[i];
  if (!is_absolute(path)) return under ? path : join_path(orig_root, path);
  if (!under) return path;
  std::string out = copy_root;
  // Appends only the components beyond the root. A path equal to the root has none and gives
  // copy_root itself.
  for (std::size_t i = root.size(); i < parts.size(); ++i) out = join_path(out, parts[i]);
  return out;
}

}  // namespace tavrel
