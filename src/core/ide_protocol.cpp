/*
 * Carries out the IDE operations that need no connection of their own, above all applying a
 * file-system edit and working out its reverse. applyFileSystemEdit picks a branch by the edit's
 * dynamic type, performs it through the IDE or disk(), and pairs the caller's edit with what
 * undoes it. Composites and folder deletions recurse through it, gathering one diff per part and
 * folding them into one reverse with EditDiff::from_sequence. That makes the order in which diffs
 * are gathered significant.
 */
#include "core/ide_protocol.h"

#include <stdexcept>

namespace tavrel {

boost::asio::awaitable<std::string> AbstractIdeProtocolServer::readRangeInFile(RangeInFile range_in_file) {
  const std::string contents = co_await readFile(range_in_file.filepath);
  co_return FileSystem::read_range_in_str(contents, range_in_file.range);
}

FileSystem& AbstractIdeProtocolServer::disk() {
  // Created on first use and then kept; an override of disk() never gets here.
  if (!disk_) disk_ = std::make_shared<RealFileSystem>();
  return *disk_;
}

boost::asio::awaitable<AbstractIdeProtocolServer::CommandOutcome> AbstractIdeProtocolServer::runCommandWithStatus(
    std::string command) {
  // exit_status stays empty here, which means unknown and not success.
  CommandOutcome outcome;
  outcome.output = co_await runCommand(std::move(command));
  co_return outcome;
}

boost::asio::awaitable<EditDiffPtr> AbstractIdeProtocolServer::applyFileSystemEdit(RecordPtr record) {
  auto edit = std::dynamic_pointer_cast<FileSystemEdit>(record);
  // A null record fails this cast too, hence the "None" in the message instead of a dereference.
  if (!edit) {
    throw std::invalid_argument("Unknown FileSystemEdit type: " +
                                (record ? record->kind().name : std::string("None")));
  }
  if (auto e = std::dynamic_pointer_cast<FileEdit>(edit)) {
    // The reverse comes from the IDE's reply alone: the text the edit met.
    auto reply = co_await editFile(e);
    if (!reply || !reply->fileEdit) throw std::runtime_error("The IDE answered editFile without the edit");
    // Works on the reply's string alone and writes nothing; the new text is dropped and just the
    // backward edit is kept.
    EditDiffPtr diff = FileSystem::apply_edit_to_str(reply->fileContents, reply->fileEdit).second;
    co_return std::make_shared<EditDiff>(edit, diff->backward);
  }
  if (auto e = std::dynamic_pointer_cast<AddFile>(edit)) {
    disk().write(e->filepath, e->content);
    co_return std::make_shared<EditDiff>(edit, std::make_shared<DeleteFile>(e->filepath));
  }
  if (auto e = std::dynamic_pointer_cast<DeleteFile>(edit)) {
    // Read before the removal, because this text is the reverse; if the read throws, the file is
    // still there.
    std::string content = co_await readFile(e->filepath);
    disk().delete_file(e->filepath);
    co_return std::make_shared<EditDiff>(edit, std::make_shared<AddFile>(e->filepath, std::move(content)));
  }
  if (auto e = std::dynamic_pointer_cast<RenameFile>(edit)) {
    disk().rename_file(e->filepath, e->new_filepath);
    co_return std::make_shared<EditDiff>(edit, std::make_shared<RenameFile>(e->new_filepath, e->filepath));
  }
  if (auto e = std::dynamic_pointer_cast<AddDirectory>(edit)) {
    disk().add_directory(e->path);
    co_return std::make_shared<EditDiff>(edit, std::make_shared<DeleteDirectory>(e->path));
  }
  if (auto e = std::dynamic_pointer_cast<DeleteDirectory>(edit)) co_return co_await delete_folder(edit, e->path);
  if (auto e = std::dynamic_pointer_cast<RenameDirectory>(edit)) {
    disk().rename_directory(e->path, e->new_path);
    co_return std::make_shared<EditDiff>(edit, std::make_shared<RenameDirectory>(e->new_path, e->path));
  }
  // A composite: its parts one after the other, their reverses last first.
  std::vector<EditDiffPtr> results;
  // Any kind not matched above lands here, so a new kind needs its own branch or a next_edit that
  // yields its parts.
  const std::unique_ptr<EditStream> parts = edit->next_edit();
  while (FileSystemEditPtr part = parts->next()) results.push_back(co_await applyFileSystemEdit(part));
  co_return std::make_shared<EditDiff>(edit, EditDiff::from_sequence(results)->backward);
}

// Deepest first: each folder's files, then its emptied sub-folders, each
// through applyFileSystemEdit so that every removal has its reverse.
boost::asio::awaitable<void> AbstractIdeProtocolServer::empty_folder(std::string path,
                                                                     std::vector<EditDiffPtr>& results) {
  // Listed once before anything is removed, so the loops below don't depend on the changing
  // folder.
  const FileSystem::FolderEntries entries = disk().list_directory(path);
  for (const std::string& folder : entries.folders) co_await empty_folder(folder, results);
  for (const std::string& file : entries.files)
    results.push_back(co_await applyFileSystemEdit(std::make_shared<DeleteFile>(file)));
  // For a/b/f, the call for a first recurses into b and deletes f; b is then empty, so its own
  // delete_folder finds nothing more to list and removes it. results holds f, then b.
  for (const std::string& folder : entries.folders)
    results.push_back(co_await applyFileSystemEdit(std::make_shared<DeleteDirectory>(folder)));
}

boost::asio::awaitable<EditDiffPtr> AbstractIdeProtocolServer::delete_folder(FileSystemEditPtr edit,
                                                                             std::string path) {
  std::vector<EditDiffPtr> results;
  co_await empty_folder(path, results);
  // Called directly: a DeleteDirectory for this same path sent through applyFileSystemEdit would
  // come back here without end.
  disk().remove_empty_directory(path);
  results.push_back(std::make_shared<EditDiff>(edit, std::make_shared<AddDirectory>(path)));
  // Undone last first: the folder is made again first, then its sub-folders,
  // then the files with their texts.
  co_return std::make_shared<EditDiff>(edit, EditDiff::from_sequence(results)->backward);
}

}  // namespace tavrel
