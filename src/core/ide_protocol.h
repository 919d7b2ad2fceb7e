#pragma once
// What the engine may ask of the IDE: the operations of one IDE connection.
//
// The WebSocket connection implements the abstract operations; tests use a
// scripted double. applyFileSystemEdit and readRangeInFile are written once,
// here, on top of the abstract operations and the disk, so that every
// implementation carries out edits the same way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "models/filesystem/filesystem.h"
#include "models/filesystem_edits.h"
#include "models/range_in_file.h"

namespace tavrel {

class AbstractIdeProtocolServer {
 public:
  virtual ~AbstractIdeProtocolServer() = default;

  std::optional<std::string> session_id;
  std::string workspace_directory;
  std::string unique_id;

  // handle_json, getSessionId, the on... members: the IDE's own messages,
  // handled by the connection; the rest: requests and notifications to the IDE.
  virtual boost::asio::awaitable<void> handle_json(std::string message_type, boost::json::object data) = 0;
  virtual boost::asio::awaitable<void> showSuggestion(FileEditPtr file_edit) = 0;
  virtual boost::asio::awaitable<void> setFileOpen(std::string filepath, bool open = true) = 0;
  virtual boost::asio::awaitable<void> showVirtualFile(std::string name, std::string contents) = 0;
  virtual boost::asio::awaitable<void> setSuggestionsLocked(std::string filepath, bool locked = true) = 0;
  virtual boost::asio::awaitable<void> getSessionId() = 0;
  virtual boost::asio::awaitable<bool> showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) = 0;
  virtual boost::asio::awaitable<void> onAcceptRejectSuggestion(bool accepted) = 0;
  virtual boost::asio::awaitable<void> onFileSystemUpdate(FileSystemEditPtr update) = 0;
  virtual boost::asio::awaitable<void> onCloseGUI(std::string session_id) = 0;
  virtual boost::asio::awaitable<void> onOpenGUIRequest() = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> getOpenFiles() = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> getVisibleFiles() = 0;
  virtual boost::asio::awaitable<std::vector<RangeInFile>> getHighlightedCode() = 0;
  virtual boost::asio::awaitable<std::string> readFile(std::string filepath) = 0;
  // The whole file through readFile, cut with FileSystem::read_range_in_str.
  virtual boost::asio::awaitable<std::string> readRangeInFile(RangeInFile range_in_file);
  virtual boost::asio::awaitable<std::shared_ptr<FileEditWithFullContents>> editFile(FileEditPtr edit) = 0;
  // Carries out any file-system edit: file contents through the IDE (editFile,
  // readFile), files and folders created, removed and moved on disk. Returns
  // the edit and its reverse. A sequence stops at its first failing part; the
  // parts before it stay applied.
  virtual boost::asio::awaitable<EditDiffPtr> applyFileSystemEdit(RecordPtr edit);
  virtual boost::asio::awaitable<void> saveFile(std::string filepath) = 0;
  // Never fails: "" when the IDE cannot answer.
  virtual boost::asio::awaitable<std::string> getUserSecret(std::string key) = 0;
  virtual boost::asio::awaitable<void> highlightCode(RangeInFile range_in_file,
                                                     std::string color = "#00ff0022") = 0;
  virtual boost::asio::awaitable<std::string> runCommand(std::string command) = 0;
  // runCommand with the command's exit status, when the IDE reports one
  // ("exitStatus" beside "output"); the base knows the output only.
  struct CommandOutcome {
    std::string output;
    std::optional<std::int64_t> exit_status;
  };
  virtual boost::asio::awaitable<CommandOutcome> runCommandWithStatus(std::string command);
  virtual boost::asio::awaitable<void> onHighlightedCodeUpdate(std::vector<RangeInFileWithContents> range_in_files) = 0;
  virtual boost::asio::awaitable<void> onDeleteAtIndex(std::int64_t index) = 0;
  virtual boost::asio::awaitable<void> showDiff(std::string filepath, std::string replacement,
                                                std::int64_t step_index) = 0;

 protected:
  // The disk as applyFileSystemEdit sees it; tests may point it elsewhere.
  virtual FileSystem& disk();

 private:
  boost::asio::awaitable<EditDiffPtr> delete_folder(FileSystemEditPtr edit, std::string path);
  boost::asio::awaitable<void> empty_folder(std::string path, std::vector<EditDiffPtr>& results);

  std::shared_ptr<RealFileSystem> disk_;
};
using IdePtr = std::shared_ptr<AbstractIdeProtocolServer>;

}  // namespace tavrel
