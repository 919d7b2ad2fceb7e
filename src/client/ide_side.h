#pragma once
// The IDE's half of the IDE protocol, answered from the local disk: the
// client takes the place of the IDE window. The server's requests (read or
// edit a file, the open files, the highlighted code, a secret, a command) get
// their replies; its notifications (a diff to show, a virtual file, a file
// opened or locked) go to the terminal.
//
// Anything that changes the disk on the model's behalf waits for the user:
// commands run only once confirmed, a proposed diff is written only once
// accepted (and only if the file is still what the diff was made from), an
// edit the server asks for is written only once the user said yes (but in
// the global folder). Files are read and changed only inside the workspace
// folder and the global folder. Text from the server reaches the terminal
// inert (inert_text.h).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "client/command_runner.h"
#include "client/inert_text.h"
#include "client/state_view.h"
#include "client/style.h"
#include "client/unified_diff.h"
#include "models/range_in_file.h"

namespace tavrel::client {

// What the IDE side needs of the terminal.
class IdeUi {
 public:
  virtual ~IdeUi() = default;
  // A short line of its own.
  virtual void status(std::string line) = 0;
  // Output text (a command's), printed as it comes.
  virtual void output(std::string_view text) = 0;
  // What a yes/no question is about: a page shows the buttons that fit
  // (Accept/Reject, Run/Skip) and `subject`, the command or the whole diff
  // (its lines as the live block draws them, joined by newlines).
  enum class Ask { Diff, Command };
  // A yes/no question; empty when nobody can answer (no terminal).
  virtual boost::asio::awaitable<std::optional<bool>> confirm(Ask kind, std::string subject, std::string question) = 0;
  // A long text, a screenful at a time where there is a terminal.
  virtual boost::asio::awaitable<void> page(std::string title, std::string contents) = 0;
  // A block of lines drawn again, in place, each time it is given; ended
  // when `end_live` is called (the block then stays as last drawn).
  virtual void live(std::vector<std::string> lines) = 0;
  virtual void end_live() = 0;
};

struct IdeSideSettings {
  std::string workspace;      // absolute
  std::string unique_id;
  std::vector<std::string> open_files;
  // Folders besides the workspace whose files the server may read and change
  // (the global folder, where the welcome example lives).
  std::vector<std::string> extra_folders;
  // The environment, for getUserSecret (a test hands its own).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The secrets getUserSecret answers, by name; any other is refused.
  std::vector<std::string> secret_names = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"};
};

class IdeSide {
 public:
  using Send = std::function<void(std::string message_type, boost::json::value data)>;

  IdeSide(boost::asio::any_io_executor executor, IdeSideSettings settings, IdeUi& ui, Style style, Send send);

  // Handles one message of the server. Replies go out through `send` before
  // the first wait, so that replies of one type leave in request order;
  // commands are run one after another for the same reason.
  boost::asio::awaitable<void> handle(std::string message_type, boost::json::value data);
  // Handles one frame of the server's IDE connection in a task of its own;
  // `report` tells the user of a message that could not be handled.
  void dispatch(const std::string& frame, std::function<void(const std::string&)> report);

  // The session's new state: a proposed diff whose step has ended is put to
  // the user.
  void on_state(const StateView& state);

  // Replaces the highlighted code and tells the server (highlightedCodePush).
  void set_selection(std::vector<std::shared_ptr<RangeInFileWithContents>> ranges);
  const std::vector<std::shared_ptr<RangeInFileWithContents>>& selection() const { return selection_; }

  // Builds a highlighted range from "FILE" or lines START-END (from 1) of it,
  // relative to the workspace; throws std::runtime_error with a message for
  // the user.
  std::shared_ptr<RangeInFileWithContents> make_range(const std::string& file,
                                                     std::optional<std::pair<std::int64_t, std::int64_t>> lines) const;

  // Ends a running command; false when none runs.
  bool interrupt_command() { return runner_.interrupt(); }

  // The session id the server gave (empty until then).
  const std::string& session_id() const { return session_id_; }
  std::function<void(const std::string&)> on_session_id;

  // Diffs waiting for the user's answer or still streaming.
  std::size_t pending_diffs() const { return diffs_.size(); }

  // The workspace-relative form of a path, for messages (inert: it may
  // come from the server).
  std::string display_path(const std::string& path) const;
  // The one path rule: a path of the server's, relative ones taken from the
  // workspace (never the current folder), links followed, as the file to
  // open; none when it lies outside the workspace and the global folder.
  std::optional<std::string> resolve(const std::string& path) const;
  // True when the server may read and change `path`.
  bool allowed(const std::string& path) const;
  // Called when the user accepted a diff whose file changed since it was
  // made: nothing was written, and the user is asked again about the
  // change to the file as it is now (`confirm` again, with the new diff).
  std::function<void(const std::string& filepath)> on_changed_meanwhile;
  // Called with the shown path of each file written for the server.
  std::function<void(const std::string& shown)> on_written;
  // True when `path` (relative ones taken from the workspace, links
  // followed) lies in the workspace.
  bool in_workspace(const std::string& path) const;
  const std::string& workspace() const { return settings_.workspace; }

 private:
  struct PendingDiff {
    std::string filepath;  // as the server gave it
    std::string resolved;  // the file read and written
    std::string original;
    std::string replacement;
    std::int64_t step_index = -1;
    bool seen_active = false;
    bool deciding = false;
  };

  boost::json::value read_file(const boost::json::value& data);
  // One coroutine at a time holds a turn; the others wait in order.
  struct Turns {
    bool busy = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
  };
  boost::asio::awaitable<void> take_turn(Turns& turns);
  void end_turn(Turns& turns);
  // A write under the global folder needs no yes; the workspace's do.
  bool needs_yes(const std::string& resolved) const;
  boost::asio::awaitable<void> edit_file(boost::json::value data);
  boost::asio::awaitable<boost::json::value> edit_file_now(const boost::json::value& data);
  boost::asio::awaitable<void> run_command(std::string command);
  void show_diff(const boost::json::value& data);
  void draw_diff(const PendingDiff& diff);
  std::vector<std::string> diff_text(const PendingDiff& diff, bool whole) const;
  void decide(const std::string& filepath, bool step_failed);
  boost::asio::awaitable<void> ask_about_diff(std::string filepath);

  boost::asio::any_io_executor executor_;
  IdeSideSettings settings_;
  // The workspace's real path first, then the extra folders'.
  std::vector<std::string> roots_;
  IdeUi& ui_;
  Style style_;
  Send send_;
  CommandRunner runner_;
  std::string session_id_;
  std::vector<std::shared_ptr<RangeInFileWithContents>> selection_;
  std::map<std::string, PendingDiff> diffs_;
  std::string live_file_;  // the diff being drawn live, if any
  // Commands wait their turn: replies to runCommand leave in request order.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> command_queue_;
  bool command_worker_ = false;
  Turns edit_turns_;
  InertStream command_output_;
};

// The files under `root` as paths relative to it, sorted, for completing
// file names: hidden folders and those of tools and builds (node_modules,
// build, ...) are skipped, as the server's file items skip them; at most
// `limit` files.
std::vector<std::string> workspace_files(const std::string& root, std::size_t limit);

// The text of a file, or empty with `error` set.
std::optional<std::string> read_text_file(const std::string& path, std::string& error);
// Writes a file whole (through a temporary file and a rename, keeping its
// permissions); `private_file`: the user's alone (0600), as everything under
// the global folder is. False with `error` set on failure.
bool write_text_file(const std::string& path, const std::string& text, std::string& error,
                     bool private_file = false);

}  // namespace tavrel::client
