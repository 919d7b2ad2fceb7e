#pragma once
// An IDE for tests: records every message the server sends it and answers
// requests from a script, like the scripted model.
//
//   auto ide = std::make_shared<FakeIde>();
//   ide->workspace_directory = dir;
//   ide->script("runCommand", {{"output", "Traceback ..."}});   // the reply's data
//   ... run the code under test ...
//   ide->sent[0].type == "runCommand", ide->sent[0].data["command"]
//
// A request takes the next reply scripted for its message type; a scripted
// error is thrown instead. Without a script: readFile reads the disk,
// editFile applies the edit to the file on disk (as an IDE would) and
// answers with the text it met, openFiles answers `open_files`,
// getUserSecret answers from `secrets` ("" when absent); other requests
// fail. Every request gives the event loop a turn first, as a round trip
// would.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/ide_protocol.h"

namespace tavrel::testing {

class FakeIde : public AbstractIdeProtocolServer {
 public:
  struct Message {
    std::string type;
    boost::json::object data;
  };
  struct Reply {
    boost::json::object data;
    std::optional<std::string> error;  // thrown as std::runtime_error
  };

  std::vector<Message> sent;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<std::string> open_files;
  std::map<std::string, std::string> secrets;
  // Requests of these types wait this long before their reply (a command
  // that runs a while); the wait ends early when the caller is cancelled.
  std::map<std::string, std::chrono::milliseconds> delays;

  void script(const std::string& type, boost::json::object data) { replies[type].push_back({std::move(data), {}}); }
  void script_error(const std::string& type, std::string error) { replies[type].push_back({{}, std::move(error)}); }
  // The messages sent of one type, in order.
  std::vector<Message> sent_of(const std::string& type) const;

  boost::asio::awaitable<void> handle_json(std::string message_type, boost::json::object data) override;
  boost::asio::awaitable<void> showSuggestion(FileEditPtr file_edit) override;
  boost::asio::awaitable<void> setFileOpen(std::string filepath, bool open) override;
  boost::asio::awaitable<void> showVirtualFile(std::string name, std::string contents) override;
  boost::asio::awaitable<void> setSuggestionsLocked(std::string filepath, bool locked) override;
  boost::asio::awaitable<void> getSessionId() override;
  boost::asio::awaitable<bool> showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) override;
  boost::asio::awaitable<void> onAcceptRejectSuggestion(bool accepted) override;
  boost::asio::awaitable<void> onFileSystemUpdate(FileSystemEditPtr update) override;
  boost::asio::awaitable<void> onCloseGUI(std::string session_id) override;
  boost::asio::awaitable<void> onOpenGUIRequest() override;
  boost::asio::awaitable<std::vector<std::string>> getOpenFiles() override;
  boost::asio::awaitable<std::vector<std::string>> getVisibleFiles() override;
  boost::asio::awaitable<std::vector<RangeInFile>> getHighlightedCode() override;
  boost::asio::awaitable<std::string> readFile(std::string filepath) override;
  boost::asio::awaitable<std::shared_ptr<FileEditWithFullContents>> editFile(FileEditPtr edit) override;
  boost::asio::awaitable<void> saveFile(std::string filepath) override;
  boost::asio::awaitable<std::string> getUserSecret(std::string key) override;
  boost::asio::awaitable<void> highlightCode(RangeInFile range_in_file, std::string color) override;
  boost::asio::awaitable<std::string> runCommand(std::string command) override;
  // The scripted reply's "exitStatus" too.
  boost::asio::awaitable<CommandOutcome> runCommandWithStatus(std::string command) override;
  boost::asio::awaitable<void> onHighlightedCodeUpdate(std::vector<RangeInFileWithContents> range_in_files) override;
  boost::asio::awaitable<void> onDeleteAtIndex(std::int64_t index) override;
  boost::asio::awaitable<void> showDiff(std::string filepath, std::string replacement,
                                        std::int64_t step_index) override;

 private:
  void record(std::string type, boost::json::object data) { sent.push_back({std::move(type), std::move(data)}); }
  // Records the request, gives the loop a turn, and takes its scripted reply.
  boost::asio::awaitable<std::optional<boost::json::object>> request(std::string type, boost::json::object data);
};

}  // namespace tavrel::testing
