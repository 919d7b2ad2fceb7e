/*
 * Carries out edits on files and folders and returns with each the edit that undoes it. apply_edit
 * picks the operation by the edit's type, calls the virtual file methods, and splits composites
 * into parts that come back to it. Text edits run through apply_edit_to_str, which works on a
 * string alone, while RealFileSystem reads and writes the disk and VirtualFileSystem a map from
 * path to text. What a reverse needs, such as a file's text or a link's target, has to be fetched
 * before the change that destroys it.
 */
#include "models/filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "libs/util/diff/diff.h"
#include "libs/constants/constants.h"
#include "libs/util/paths.h"
#include "libs/util/text/unicode.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace fs = std::filesystem;

TAVREL_DEFINE_KIND(FileSystem, "models")
TAVREL_DEFINE_KIND(RealFileSystem, "models")

void VirtualFileSystem::declare_fields(KindBuilder<VirtualFileSystem>& k) {
  k.field(&VirtualFileSystem::files, "files").required();
}
TAVREL_DEFINE_KIND(VirtualFileSystem, "models")

// ---------------------------------------------------------------- text operations

namespace {
// Casting a negative value straight to size_t would give a huge index, so it counts as 0.
std::size_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::size_t>(v); }
}  // namespace

// Lines and characters count from 0, characters in code points, and the end character is left out.
// A range that starts past the text or ends on a line before its start gives an empty string, not
// an error.
std::string FileSystem::read_range_in_str(std::string_view s, const Range& r) {
  const std::vector<std::string_view> pieces = split_lf(s);
  const std::size_t first = non_negative(r.start.line);
  const std::size_t last = non_negative(r.end.line);
  if (first >= pieces.size() || first > last) return "";
  const std::size_t stop = std::min(last, pieces.size() - 1);
  std::vector<std::string_view> taken(pieces.begin() + static_cast<std::ptrdiff_t>(first),
                                      pieces.begin() + static_cast<std::ptrdiff_t>(stop) + 1);
  // The end line keeps its first characters only when it exists; otherwise
  // the range runs to the end of the text.
  if (last < pieces.size()) taken.back() = cp_substr(taken.back(), 0, non_negative(r.end.character));
  // Done after the end is cut, because on a one-line range both cuts hit the same piece:
  // characters 2 to 4 of "abcdef" give "abcd", then "cd". The other way round, the end would be
  // counted in a shortened piece.
  taken.front() = cp_substr(taken.front(), non_negative(r.start.character), std::string_view::npos);
  return join(taken, "\n");
}

// The reverse edit puts the old text back over the range that the new text takes up once inserted,
// so the work here is finding where that range ends.
std::pair<std::string, EditDiffPtr> FileSystem::apply_edit_to_str(std::string_view s, const FileEditPtr& edit) {
  if (!edit) throw std::invalid_argument("no edit to apply");
  std::string replaced = read_range_in_str(s, edit->range);
  std::string text = tavrel::apply_edit_to_str(s, *edit);

  // The inserted text runs from the edit's start to the end of its last
  // piece; a line break at its very end starts a final empty piece.
  const std::string& repl = edit->replacement;
  const std::vector<std::string_view> pieces = split_lines(repl);
  const std::vector<std::string_view> with_ends = split_lines_keepends(repl);
  std::size_t count = pieces.size();
  std::string_view last_piece = pieces.empty() ? std::string_view() : pieces.back();
  // An empty replacement, a plain deletion, ends where it starts: one piece of length 0.
  if (pieces.empty()) {
    count = 1;
  } else if (with_ends.back().size() != pieces.back().size()) {
    ++count;
    last_piece = {};
  }
  const Position& start = edit->range.start;
  const auto last_length = static_cast<std::int64_t>(cp_length(last_piece));
  const Position end(start.line + static_cast<std::int64_t>(count) - 1,
                     count == 1 ? start.character + last_length : last_length);
  auto backward = std::make_shared<FileEdit>(edit->filepath, Range(start, end), std::move(replaced));
  return {std::move(text), std::make_shared<EditDiff>(edit, std::move(backward))};
}

// ---------------------------------------------------------------- links

void AddSymbolicLink::declare_fields(KindBuilder<AddSymbolicLink>& k) {
  k.field(&AddSymbolicLink::filepath, "filepath").required();
  k.field(&AddSymbolicLink::target, "target").required();
}
TAVREL_DEFINE_KIND(AddSymbolicLink, "models")

FileSystemEditPtr AddSymbolicLink::with_mapped_paths(const std::string& o, const std::string& c) const {
  auto e = copy();
  e->filepath = map_path(filepath, o, c);
  return e;
}

std::optional<std::string> FileSystem::link_target(const std::string&) { return std::nullopt; }

void FileSystem::add_link(const std::string& path, const std::string&) {
  throw std::logic_error("symbolic links are not supported by this file system: " + path);
}

// ---------------------------------------------------------------- apply_edit

EditDiffPtr FileSystem::apply_edit_record(const RecordPtr& edit) {
  if (auto e = std::dynamic_pointer_cast<FileSystemEdit>(edit)) return apply_edit(e);
  throw std::invalid_argument("Unknown FileSystemEdit type: " + (edit ? edit->kind().name : std::string("None")));
}

// The simple kinds make the change first and build the reverse after it, so a change that throws
// yields no diff. Their reverse is again a kind handled here.
EditDiffPtr FileSystem::apply_edit(const FileSystemEditPtr& edit) {
  if (!edit) throw std::invalid_argument("Unknown FileSystemEdit type: None");
  if (auto e = std::dynamic_pointer_cast<FileEdit>(edit)) {
    return std::make_shared<EditDiff>(edit, apply_file_edit(e)->backward);
  }
  if (auto e = std::dynamic_pointer_cast<AddFile>(edit)) {
    write(e->filepath, e->content);
    return std::make_shared<EditDiff>(edit, std::make_shared<DeleteFile>(e->filepath));
  }
  if (auto e = std::dynamic_pointer_cast<DeleteFile>(edit)) {
    // Asked before read, which on disk follows links: a removed link would otherwise come back as
    // a plain file holding its target's text.
    if (auto target = link_target(e->filepath)) {
      delete_file(e->filepath);
      return std::make_shared<EditDiff>(edit, std::make_shared<AddSymbolicLink>(e->filepath, *target));
    }
    std::string content = read(e->filepath);
    delete_file(e->filepath);
    return std::make_shared<EditDiff>(edit, std::make_shared<AddFile>(e->filepath, std::move(content)));
  }
  if (auto e = std::dynamic_pointer_cast<AddSymbolicLink>(edit)) {
    add_link(e->filepath, e->target);
    return std::make_shared<EditDiff>(edit, std::make_shared<DeleteFile>(e->filepath));
  }
  if (auto e = std::dynamic_pointer_cast<RenameFile>(edit)) {
    rename_file(e->filepath, e->new_filepath);
    return std::make_shared<EditDiff>(edit, std::make_shared<RenameFile>(e->new_filepath, e->filepath));
  }
  if (auto e = std::dynamic_pointer_cast<AddDirectory>(edit)) {
    add_directory(e->path);
    return std::make_shared<EditDiff>(edit, std::make_shared<DeleteDirectory>(e->path));
  }
  if (auto e = std::dynamic_pointer_cast<DeleteDirectory>(edit)) return delete_folder(edit, e->path);
  if (auto e = std::dynamic_pointer_cast<RenameDirectory>(edit)) {
    rename_directory(e->path, e->new_path);
    return std::make_shared<EditDiff>(edit, std::make_shared<RenameDirectory>(e->new_path, e->path));
  }
  // A composite: its parts one by one, their reverses last first. Any other
  // kind (a bare AtomicFileSystemEdit gives itself as its only part) would
  // recurse without end.
  if (!std::dynamic_pointer_cast<SequentialFileSystemEdit>(edit) &&
      !std::dynamic_pointer_cast<DeleteDirectoryRecursive>(edit)) {
    throw std::invalid_argument("Unknown FileSystemEdit type: " + edit->kind().name);
  }
  std::vector<EditDiffPtr> results;
  // Each part is applied before the next is asked for, so a part sees the files as the earlier
  // ones left them.
  const std::unique_ptr<EditStream> parts = edit->next_edit();
  while (FileSystemEditPtr part = parts->next()) results.push_back(apply_edit(part));
  return std::make_shared<EditDiff>(edit, EditDiff::from_sequence(results)->backward);
}

// Deepest first: each folder's files, then its emptied sub-folders, each
// through apply_edit so that every removal has its reverse.
void FileSystem::empty_folder(const std::string& path, std::vector<EditDiffPtr>& results) {
  // Only empties path; removing path itself is left to the caller. With path holding a file y and
  // a folder b with a file x, the results are x, y and then b, whose DeleteDirectory finds nothing
  // left inside.
  const FolderEntries entries = list_directory(path);
  for (const std::string& folder : entries.folders) empty_folder(folder, results);
  for (const std::string& file : entries.files) results.push_back(apply_edit(std::make_shared<DeleteFile>(file)));
  for (const std::string& folder : entries.folders)
    results.push_back(apply_edit(std::make_shared<DeleteDirectory>(folder)));
}

EditDiffPtr FileSystem::delete_folder(const FileSystemEditPtr& edit, const std::string& path) {
  std::vector<EditDiffPtr> results;
  empty_folder(path, results);
  // Comes after empty_folder, since a folder on disk can only be removed once it holds nothing.
  remove_empty_directory(path);
  results.push_back(std::make_shared<EditDiff>(edit, std::make_shared<AddDirectory>(path)));
  // Undone last first: the folder is made again first of all, then its
  // sub-folders, then the files with their texts.
  return std::make_shared<EditDiff>(edit, EditDiff::from_sequence(results)->backward);
}

// ---------------------------------------------------------------- RealFileSystem

namespace {

// The error code is taken from errno, so a caller that finds the fault itself sets errno first.
[[noreturn]] void fail_io(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(errno, std::generic_category()));
}

// Makes CRLF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc".
std::string universal_newlines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string RealFileSystem::read(const std::string& path) {
  // Opening a folder as a stream can succeed and fail only at the read, so it is refused up front.
  if (fs::is_directory(path)) {
    errno = EISDIR;
    fail_io("cannot read", path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_io("cannot read", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file makes the insertion above set failbit on ss, not badbit on in, so it passes this
  // test and reads as empty text.
  if (in.bad()) fail_io("cannot read", path);
  std::string text = ss.str();
  if (!is_valid_utf8(text)) throw std::runtime_error("cannot read " + path + ": the file is not UTF-8 text");
  return universal_newlines(std::move(text));
}

// Each line keeps its LF, and a final LF starts no further line: "a\nb\n" gives "a\n" and "b\n",
// and an empty file gives none.
std::vector<std::string> RealFileSystem::readlines(const std::string& path) {
  const std::string text = read(path);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.emplace_back(text, at, end - at);
    at = end;
  }
  return lines;
}

namespace {

// Under the global folder the server keeps what is the user's alone (the
// welcome example among them); elsewhere a new file gets the usual mode.
bool in_global_folder(const std::string& path) {
  std::error_code ec;
  // Never creates the folder: writing elsewhere must not make one.
  const fs::path folder = fs::weakly_canonical(fs::path(getHomeFolderPath()) / TAVREL_GLOBAL_FOLDER, ec);
  if (ec) return false;
  // Made absolute and resolved like the folder, so a relative path or a link still compares by its
  // real place.
  const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  // Walks both paths component by component; using up all of folder means that file is the folder
  // or lies below it.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end();
}

}  // namespace

void RealFileSystem::write(const std::string& path, const std::string& content) {
  const bool private_file = in_global_folder(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) fail_io("cannot write", path);
  // An existing file keeps its old mode through open, so it is narrowed here, before the first
  // byte of content is written.
  bool written = !private_file || ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than offered, so at moves on by what was taken; EINTR tries the
  // same bytes again.
  for (std::size_t at = 0; written && at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else at += static_cast<std::size_t>(n);
  }
  // Reached after a failed write too, so the descriptor is closed either way; close can itself
  // report a write that failed late.
  if (::close(fd) != 0) written = false;
  if (!written) fail_io("cannot write", path);
}

// Follows links, so a link whose target is gone does not exist; an error while looking also gives
// false.
bool RealFileSystem::exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string RealFileSystem::read_range_in_file(const RangeInFile& rif) {
  return read_range_in_str(read(rif.filepath), rif.range);
}

void RealFileSystem::rename_file(const std::string& filepath, const std::string& new_filepath) {
  fs::rename(filepath, new_filepath);
}

void RealFileSystem::rename_directory(const std::string& path, const std::string& new_path) {
  fs::rename(path, new_path);
}

void RealFileSystem::delete_file(const std::string& filepath) {
  // Looks at the link itself, so a link to a folder can be deleted as a file.
  const fs::file_status st = fs::symlink_status(filepath);
  if (fs::is_directory(st)) {
    errno = EISDIR;
    fail_io("cannot remove", filepath);
  }
  // remove reports a missing path by returning false without an error, so ENOENT is supplied here.
  if (!fs::remove(filepath)) {
    errno = ENOENT;
    fail_io("cannot remove", filepath);
  }
}

void RealFileSystem::delete_directory(const std::string&) {
  throw std::logic_error("delete_directory is not implemented for RealFileSystem");
}

void RealFileSystem::add_directory(const std::string& path) {
  // A folder that is already there is an error: the reverse of this edit deletes the folder, and
  // undoing would take away one that the edit never made.
  if (fs::exists(fs::symlink_status(path))) {
    errno = EEXIST;
    fail_io("cannot create directory", path);
  }
  fs::create_directories(path);
}

EditDiffPtr RealFileSystem::apply_file_edit(const FileEditPtr& edit) {
  auto [text, diff] = apply_edit_to_str(read(edit->filepath), edit);
  write(edit->filepath, text);
  return diff;
}

std::optional<std::string> RealFileSystem::link_target(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  // The target comes back as stored in the link, relative or not, so that add_link can make the
  // same link again.
  return fs::read_symlink(path).string();
}

void RealFileSystem::add_link(const std::string& path, const std::string& target) {
  if (fs::exists(fs::symlink_status(path))) {
    errno = EEXIST;
    fail_io("cannot create link", path);
  }
  fs::create_symlink(target, path);
}

FileSystem::FolderEntries RealFileSystem::list_directory(const std::string& path) {
  FolderEntries out;
  for (const auto& entry : fs::directory_iterator(path)) {
    // A link is removed as a file, never followed into what it points at.
    if (entry.is_directory() && !entry.is_symlink()) out.folders.push_back(entry.path().string());
    else out.files.push_back(entry.path().string());
  }
  return out;
}

void RealFileSystem::remove_empty_directory(const std::string& path) {
  if (!fs::is_directory(fs::symlink_status(path))) {
    errno = ENOTDIR;
    fail_io("cannot remove directory", path);
  }
  // Throws when the folder still holds something, so nothing inside can be lost here.
  fs::remove(path);
}

// ---------------------------------------------------------------- VirtualFileSystem

std::string& VirtualFileSystem::entry(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) throw std::out_of_range("No such file in the virtual file system: " + path);
  return it->second;
}

std::string VirtualFileSystem::read(const std::string& path) { return entry(path); }

std::vector<std::string> VirtualFileSystem::readlines(const std::string& path) {
  std::vector<std::string> out;
  for (std::string_view l : split_lines(entry(path))) out.emplace_back(l);
  return out;
}

void VirtualFileSystem::write(const std::string& path, const std::string& content) { files[path] = content; }

bool VirtualFileSystem::exists(const std::string& path) { return files.count(path) != 0; }

std::string VirtualFileSystem::read_range_in_file(const RangeInFile& rif) {
  return read_range_in_str(read(rif.filepath), rif.range);
}

void VirtualFileSystem::rename_file(const std::string& filepath, const std::string& new_filepath) {
  std::string content = std::move(entry(filepath));
  // Erased before the new key is written, so renaming a file to its own path keeps it.
  files.erase(filepath);
  files[new_filepath] = std::move(content);
}

void VirtualFileSystem::rename_directory(const std::string& path, const std::string& new_path) {
  std::vector<std::string> moving;
  for (const auto& [key, value] : files)
    if (key.starts_with(path)) moving.push_back(key);
  // Collected first: each matching entry moves once, even when its new key
  // matches again.
  std::vector<std::pair<std::string, std::string>> moved;
  for (const std::string& key : moving) {
    moved.emplace_back(new_path + key.substr(path.size()), std::move(files[key]));
    files.erase(key);
  }
  for (auto& [key, value] : moved) files[key] = std::move(value);
}

void VirtualFileSystem::delete_file(const std::string& filepath) {
  // Called for its throw: erase alone would pass over an unknown path in silence.
  entry(filepath);
  files.erase(filepath);
}

void VirtualFileSystem::delete_directory(const std::string&) {
  throw std::logic_error("delete_directory is not implemented for VirtualFileSystem");
}

void VirtualFileSystem::add_directory(const std::string&) {}

EditDiffPtr VirtualFileSystem::apply_file_edit(const FileEditPtr& edit) {
  std::string& content = entry(edit->filepath);
  auto [text, diff] = apply_edit_to_str(content, edit);
  // Assigned only when text is complete, because the edit reads from a view of this same string.
  content = std::move(text);
  return diff;
}

// Gives direct children only: for "a", the keys "a/x", "a/b/y" and "a/b/z" give the file "a/x"
// and, once, the folder "a/b".
FileSystem::FolderEntries VirtualFileSystem::list_directory(const std::string& path) {
  FolderEntries out;
  // The closing slash keeps "ab/x" out of a listing of "a".
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (const auto& [key, value] : files) {
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    const std::size_t slash = key.find('/', prefix.size());
    if (slash == std::string::npos) {
      out.files.push_back(key);
    } else {
      std::string folder = key.substr(0, slash);
      if (std::find(out.folders.begin(), out.folders.end(), folder) == out.folders.end())
        out.folders.push_back(std::move(folder));
    }
  }
  return out;
}

// Folders are implied by the paths of the files: nothing to remove.
void VirtualFileSystem::remove_empty_directory(const std::string&) {}

}  // namespace tavrel
