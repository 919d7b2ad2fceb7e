/*
 * Answers the requests a server sends to the user's machine: reading and editing files, running
 * commands, showing proposed changes. A frame enters through dispatch(), which starts handle() as
 * a coroutine, and replies leave through send_ under a message type. Paths to be read or written
 * go through resolve(), which keeps them inside the workspace and the extra folders. A streamed
 * change is held in diffs_ from show_diff() until an unlock message or on_state() hands it to
 * decide(), and ask_about_diff() then puts it to the user. The queues, diffs_ and selection_ are
 * shared between coroutines without locks, so what holds across a co_await rests on flags such as
 * `deciding` and `command_worker_`.
 */
#include "client/ide_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/inert_text.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/text/text.h"
#include "models/filesystem/filesystem.h"
#include "models/filesystem_edits.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when `data` is no object, the key is absent or the value is not a string,
// so callers cannot tell a missing member from an empty one.
std::string member_text(const json::value& data, std::string_view key) {
  if (const auto* o = data.if_object())
    if (const auto* v = o->if_contains(key); v != nullptr && v->is_string()) return std::string(v->get_string());
  return {};
}

// Keeps "absent or not a boolean" apart from false, so each caller picks its own default with
// value_or().
std::optional<bool> member_flag(const json::value& data, std::string_view key) {
  if (const auto* o = data.if_object())
    if (const auto* v = o->if_contains(key); v != nullptr && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

// Boost.JSON holds signed and unsigned integers as different kinds, and a number may arrive as
// either. A fraction or a string counts as absent and gives the fallback.
std::int64_t member_int(const json::value& data, std::string_view key, std::int64_t fallback) {
  if (const auto* o = data.if_object()) {
    if (const auto* v = o->if_contains(key)) {
      if (v->is_int64()) return v->get_int64();
      if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    }
  }
  return fallback;
}

// A reply without the member the server expects: the server's request fails
// at once with the reply's validation error instead of waiting out its time
// limit, and the error says why.
json::value error_reply(const std::string& message) { return json::object{{"error", message}}; }

// weakly_canonical() follows links in the part of the path that exists and tidies the rest by its
// text, so a file not created yet still gets a usable path. When it fails, only "." and ".." are
// worked out, without looking at the disk.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::path(path).lexically_normal();
  return p.string();
}

// The output sent for a command unless it ran or failed with an exception.
constexpr std::string_view kRefusedCommand = "The user did not allow this command to run.";
// The server waits this long for any reply; a command confirmed later would
// run for nobody.
constexpr auto kServerReplyLimit = std::chrono::seconds(20);

}  // namespace

// Lists regular files as paths relative to `root`, sorted. The limit ends the walk before the
// sort, so in a larger tree the result is the first files met on disk, not the first by name.
std::vector<std::string> workspace_files(const std::string& root, std::size_t limit) {
  static const std::vector<std::string_view> skipped = {"node_modules", "__pycache__", "env", "dist", "build",
                                                        "target", "out", "bin"};
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A failed step sets `ec` and ends the walk; what was found so far is still returned.
  for (; !ec && it != fs::recursive_directory_iterator() && out.size() < limit; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A separate error code, since an entry that cannot be examined must not end the whole walk
    // through `ec`.
    std::error_code sec;
    if (it->is_directory(sec)) {
      // Names are compared at any depth, so src/build is passed over like build. Only folders are
      // tested: a file such as .gitignore is still listed.
      if (name.starts_with('.') || std::find(skipped.begin(), skipped.end(), name) != skipped.end() ||
          it->is_symlink(sec))
        it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(sec)) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// On failure returns nothing and puts the reason in `error`; on success `error` is left as it was.
// An empty file gives an empty string, which callers must not confuse with a failed read.
std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = "no such file: " + path;
    return std::nullopt;
  }
  if (fs::is_directory(path, ec)) {
    error = "a folder, not a file: " + path;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  // Copying an empty buffer sets the fail state of `text`, not of `in`, so an empty file does not
  // end up as an error.
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  return text.str();
}

// Writes the whole text to a temporary beside the target and then renames it over the target. A
// failure on the way removes the temporary and leaves the old file as it was. `private_file` makes
// the result accessible to its owner only.
bool write_text_file(const std::string& path, const std::string& text, std::string& error, bool private_file) {
  const fs::path target(path);
  std::error_code ec;
  // Read before the rename, because the new file replaces the old one and its permissions with it.
  const auto status = fs::status(target, ec);
  const bool existed = !ec && fs::exists(status);
  // The temporary gets a name no one could have placed beforehand and is
  // created, never opened: a link planted in the folder (a cloned repository
  // can carry one) must not send the text elsewhere.
  std::string suffix = boost::uuids::to_string(boost::uuids::random_generator()());
  // In the target's own folder, because a rename cannot cross file systems. For src/a.txt the name
  // is src/.a.txt.<uuid>.tavrel-tmp.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tavrel-tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) {
    error = "cannot write " + path;
    return false;
  }
  bool written = true;
  for (std::size_t at = 0; at < text.size();) {
    // write() may take only part of the text, so the loop goes on from `at`. A call broken off by
    // a signal is repeated; a result of zero counts as failure, or the loop might never end. Empty
    // text skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  // A file keeps its own permissions; one of the global folder is the user's
  // alone whatever it had.
  if (written && existed) {
    // With `private_file`, a file that had 0644 gets 0600 and one that had 0755 gets 0700. Without
    // it the old bits are set again, since the temporary was created under the umask.
    auto mode = static_cast<mode_t>(status.permissions()) & 07777;
    if (private_file) mode &= 0700;
    // A failed change of permissions stops the write only for a private file; elsewhere the text
    // matters more than the mode.
    written = ::fchmod(fd, mode) == 0 || !private_file;
  }
  // Some file systems report a failed write only on close, so this is checked before the old file
  // is replaced.
  if (::close(fd) != 0) written = false;
  if (!written) {
    fs::remove(temp, ec);
    error = "cannot write " + path;
    return false;
  }
  // The name changes over in one step: another process opening the path finds the old text or the
  // new one, not half of it.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    error = "cannot replace " + path + ": " + ec.message();
    return false;
  }
  return true;
}

// The workspace must be the first root: display_path(), in_workspace() and needs_yes() use
// roots_.front() as the workspace and take the rest for extra folders. The roots are canonical
// because resolve() compares them with canonical paths.
IdeSide::IdeSide(asio::any_io_executor executor, IdeSideSettings settings, IdeUi& ui, Style style, Send send)
    : executor_(executor), settings_(std::move(settings)), ui_(ui), style_(style), send_(std::move(send)),
      runner_(executor) {
  roots_.push_back(canonical(settings_.workspace));
  for (const auto& f : settings_.extra_folders) roots_.push_back(canonical(f));
  if (!settings_.getenv) {
    // Used when the settings bring no lookup of their own. A variable set to nothing gives an
    // empty string, an unset one gives nullopt, and handle() tells the user which it was.
    settings_.getenv = [](const std::string& key) -> std::optional<std::string> {
      const char* v = std::getenv(key.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

// Tries the workspace as it was given and then in canonical form, since paths arrive in both
// spellings when a link leads to it. With the workspace /w, /w/src/a.c becomes src/a.c, while
// /w2/a.c stays whole because no slash follows the prefix.
std::string IdeSide::display_path(const std::string& path) const {
  for (const std::string& ws : {settings_.workspace, roots_.front()}) {
    if (path.size() > ws.size() && path.starts_with(ws) && path[ws.size()] == '/')
      return inert_line(path.substr(ws.size() + 1));
  }
  return inert_line(path);
}

namespace {

// Compares whole path components: /w/app2/x is not inside /w/app although the text begins the
// same. The root "/" is a case of its own, as it already ends in the slash looked for. Both paths
// must be canonical for the answer to mean anything.
bool inside_root(const std::string& target, const std::string& root) {
  return target == root ||
         (target.size() > root.size() && target.starts_with(root) && (root == "/" || target[root.size()] == '/'));
}

}  // namespace

// Returns the canonical path when it lies in one of the roots, else nothing. Callers must open the
// returned path and not the one they passed in. A NUL is refused because the system's file calls
// stop at it and would open a shorter path than the one checked.
std::optional<std::string> IdeSide::resolve(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Relative paths are the workspace's, whatever the current folder is; links
  // are followed, so the path checked is the path opened.
  const std::string target = canonical(fs::path(path).is_absolute() ? path : settings_.workspace + "/" + path);
  // A link whose target does not exist is not followed by canonical(): it
  // could still lead anywhere once written through.
  std::error_code ec;
  // A path that does not exist at all is no link and goes on to the check against the roots.
  if (fs::is_symlink(fs::symlink_status(target, ec))) return std::nullopt;
  for (const auto& root : roots_)
    if (inside_root(target, root)) return target;
  return std::nullopt;
}

bool IdeSide::allowed(const std::string& path) const { return resolve(path).has_value(); }

// Looks at the workspace alone; a path in an extra folder gives false here though resolve()
// accepts it.
bool IdeSide::in_workspace(const std::string& path) const {
  return inside_root(canonical(fs::path(path).is_absolute() ? path : settings_.workspace + "/" + path), roots_.front());
}

// False only for a path in an extra folder that is not in the workspace too, so an extra folder
// nested in the workspace still needs the user's consent. The callers also pass the opposite of
// this answer as `private_file`: what is written without asking is readable by the user alone.
bool IdeSide::needs_yes(const std::string& resolved) const {
  // The global folder is the server's own (its welcome example, its
  // settings); the workspace is the user's.
  for (std::size_t i = 1; i < roots_.size(); ++i)
    if (inside_root(resolved, roots_[i]) && !inside_root(resolved, roots_.front())) return false;
  return true;
}

// Replies carry the type of the request. The types in the first line need no answer, and an
// unknown type is passed over in silence. The parameters are taken by value because the coroutine
// outlives the call that started it.
asio::awaitable<void> IdeSide::handle(std::string type, json::value data) {
  if (type == "connected" || type == "saveFile" || type == "highlightCode") co_return;
  if (type == "workspaceDirectory") {
    send_(type, json::object{{"workspaceDirectory", settings_.workspace}});
  } else if (type == "uniqueId") {
    send_(type, json::object{{"uniqueId", settings_.unique_id}});
  } else if (type == "getSessionId") {
    session_id_ = member_text(data, "sessionId");
    if (on_session_id) on_session_id(session_id_);
  } else if (type == "readFile") {
    send_(type, read_file(data));
  } else if (type == "editFile") {
    co_await edit_file(data);
  } else if (type == "openFiles" || type == "visibleFiles") {
    // Both requests get the same configured list, under a member named like the request.
    json::array files;
    for (const auto& f : settings_.open_files) files.emplace_back(f);
    send_(type, json::object{{type, std::move(files)}});
  } else if (type == "highlightedCode") {
    json::array ranges;
    for (const auto& r : selection_) ranges.push_back(json::object{{"filepath", r->filepath}, {"range", r->range.to_json()}});
    send_(type, json::object{{"highlightedCode", std::move(ranges)}});
  } else if (type == "getUserSecret") {
    const std::string key = member_text(data, "key");
    // Only the secrets this client holds for the server; any other name
    // would hand over whatever the environment has under it.
    const bool known = std::find(settings_.secret_names.begin(), settings_.secret_names.end(), key) !=
                       settings_.secret_names.end();
    const auto value = known ? settings_.getenv(key) : std::nullopt;
    // A reply goes out even for a refused or unset secret, with an empty value, so that the server
    // is not left waiting. The status line afterwards tells the user which case it was.
    send_(type, json::object{{"value", value.value_or("")}});
    if (!known) {
      ui_.status(style_.yellow(fmt::format("The server asked for the secret {}, which this client does not give.",
                                           inert_line(key))));
    } else {
      ui_.status(value ? fmt::format("Gave the server {} from the environment.", key)
                       : fmt::format("The server asked for {}, which is not set in the environment.", key));
    }
  } else if (type == "runCommand") {
    co_await run_command(member_text(data, "command"));
  } else if (type == "showDiff") {
    show_diff(data);
  } else if (type == "showVirtualFile") {
    co_await ui_.page(inert_line(member_text(data, "name")), inert(member_text(data, "contents")));
  } else if (type == "setFileOpen") {
    // A message without the member counts as opening; closing a file shows nothing.
    if (member_flag(data, "open").value_or(true))
      ui_.status(style_.dim("Opened " + display_path(member_text(data, "filepath"))));
  } else if (type == "setSuggestionsLocked") {
    const std::string file = member_text(data, "filepath");
    const bool locked = member_flag(data, "locked").value_or(true);
    // An unlock means the writing to the file is over, so a diff collected for it is ready for the
    // question. on_state() may reach the same point first; decide() ignores the second call.
    if (!locked && diffs_.contains(file)) {
      // The proposed change and its question follow at once; they say it.
      decide(file, false);
    } else {
      ui_.status(style_.dim(locked ? display_path(file) + " is locked while the model writes to it"
                                   : display_path(file) + " is unlocked"));
    }
  } else if (type == "showSuggestion") {
    ui_.status(style_.yellow("The server sent a suggestion, which this client does not show."));
  }
}

// Builds the reply and leaves the sending to handle(). Refusals and failures are both shown to the
// user and returned as an error.
json::value IdeSide::read_file(const json::value& data) {
  const std::string path = member_text(data, "filepath");
  const auto resolved = resolve(path);
  if (!resolved) {
    ui_.status(style_.yellow("Refused to let the server read " + inert_line(path) + ": it is outside the workspace."));
    return error_reply("refused: " + path + " is outside the workspace folder");
  }
  std::string error;
  auto text = read_text_file(*resolved, error);
  if (!text) {
    ui_.status(style_.yellow("Could not read " + display_path(path) + ": " + inert_line(error)));
    return error_reply(error);
  }
  return json::object{{"contents", std::move(*text)}};
}

// A first-come queue for coroutines. When the turn is free it is taken at once; otherwise the
// caller sleeps on a timer that never runs out until end_turn() cancels it. as_tuple turns that
// cancellation into a plain result instead of an exception. A woken caller already holds the turn,
// because `busy` was never cleared.
asio::awaitable<void> IdeSide::take_turn(Turns& turns) {
  if (!turns.busy) {
    turns.busy = true;
    co_return;
  }
  auto wake = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  turns.waiting.push_back(wake);
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Must be called once for each take_turn(), also when the work throws; otherwise `busy` stays set
// and later edits wait forever.
void IdeSide::end_turn(Turns& turns) {
  if (turns.waiting.empty()) {
    turns.busy = false;
    return;
  }
  // Handed on: busy stays set for the next one.
  auto next = std::move(turns.waiting.front());
  turns.waiting.pop_front();
  next->cancel();
}

// Wraps edit_file_now() in a turn. If that throws, the turn is passed on, no reply is sent, and
// the exception reaches the handler set in dispatch().
asio::awaitable<void> IdeSide::edit_file(json::value data) {
  // One at a time: replies of one type leave in request order, and the
  // user answers one question about a file at a time.
  co_await take_turn(edit_turns_);
  json::value reply;
  try {
    reply = co_await edit_file_now(data);
  } catch (...) {
    end_turn(edit_turns_);
    throw;
  }
  end_turn(edit_turns_);
  send_("editFile", std::move(reply));
}

// Returns the reply and does not send it. The file is read, changed in memory, shown to the user
// where needs_yes() asks for it, then read again and written only if it is still the text the edit
// was applied to. Otherwise another round starts from the new text.
asio::awaitable<json::value> IdeSide::edit_file_now(const json::value& data) {
  const auto asked_at = std::chrono::steady_clock::now();
  std::shared_ptr<FileEdit> edit;
  try {
    const auto* o = data.if_object();
    const auto* e = o != nullptr ? o->if_contains("edit") : nullptr;
    if (e == nullptr) throw std::runtime_error("the request has no edit");
    edit = FileEdit::from_json(*e);
  } catch (const std::exception& ex) {
    ui_.status(style_.yellow(std::string("The server sent an edit that cannot be read: ") + inert_line(ex.what())));
    co_return error_reply(ex.what());
  }
  const auto resolved = resolve(edit->filepath);
  if (!resolved) {
    ui_.status(style_.yellow("Refused to let the server change " + inert_line(edit->filepath) +
                             ": it is outside the workspace."));
    co_return error_reply("refused: " + edit->filepath + " is outside the workspace folder");
  }
  const std::string shown = display_path(edit->filepath);
  std::string error;
  auto before = read_text_file(*resolved, error);
  for (;;) {
    // Reached with the first read and again with the re-read from the end of the loop, so a file
    // deleted during the question ends here with an error.
    if (!before) {
      ui_.status(style_.yellow("Could not edit " + shown + ": " + inert_line(error)));
      co_return error_reply(error);
    }
    std::string after;
    try {
      // Applied afresh each round, since the edit has to fit the text the file holds now; one that
      // no longer fits ends with the error it throws.
      after = FileSystem::apply_edit_to_str(*before, edit).first;
    } catch (const std::exception& ex) {
      ui_.status(style_.yellow("Could not edit " + shown + ": " + inert_line(ex.what())));
      co_return error_reply(ex.what());
    }
    if (needs_yes(*resolved)) {
      PendingDiff shown_diff;
      shown_diff.filepath = edit->filepath;
      shown_diff.original = *before;
      shown_diff.replacement = after;
      const auto lines = diff_text(shown_diff, true);
      for (const auto& l : lines) ui_.status(l);
      const std::optional<bool> yes = co_await ui_.confirm(IdeUi::Ask::Diff, fmt::format("{}", fmt::join(lines, "\n")),
                                                             fmt::format("Write the changes to {}? [y/N] ", shown));
      // No answer and the answer "no" are different results: nullopt means that nobody could be
      // asked, and the server is told so.
      if (!yes) {
        ui_.status(style_.yellow("Not written: there is no terminal to accept the changes to " + shown + "."));
        co_return error_reply("the user could not be asked to accept the edit");
      }
      if (!*yes) {
        ui_.status("Rejected: " + shown + " is left as it was.");
        co_return error_reply("the user rejected the edit");
      }
      // The time is not started anew when the file changed and the question is repeated. A yes
      // after 12 seconds is in time; if the file had changed and the second yes comes after 21
      // seconds, nothing is written.
      if (std::chrono::steady_clock::now() - asked_at > kServerReplyLimit) {
        ui_.status(style_.yellow("Not written: the server stops waiting for an edit after 20 seconds."));
        co_return error_reply("the user answered after the server stopped waiting");
      }
    }
    // The file as it is now: an edit made meanwhile is never overwritten.
    std::string now_error;
    auto now = read_text_file(*resolved, now_error);
    if (now && *now == *before) {
      if (!write_text_file(*resolved, after, error, !needs_yes(*resolved))) {
        ui_.status(style_.yellow("Could not edit " + shown + ": " + inert_line(error)));
        co_return error_reply(error);
      }
      ui_.status(style_.dim("Edited " + shown));
      if (on_written) on_written(shown);
      // `fileContents` is the text from before the edit, not the new one. It can be moved out
      // because the coroutine ends here.
      co_return json::object{{"fileEdit", edit->to_json()}, {"fileContents", std::move(*before)}};
    }
    ui_.status(style_.yellow(shown + " changed while you were asked; nothing was written. Here is the change "
                                     "to the file as it is now:"));
    before = std::move(now);
    error = std::move(now_error);
  }
}

// The first call becomes the worker and empties the queue; calls made meanwhile only add to it and
// return. So questions, runs and replies follow the order of arrival. Each entry keeps its arrival
// time, and waiting behind another command counts towards the limit.
asio::awaitable<void> IdeSide::run_command(std::string command) {
  command_queue_.emplace_back(std::move(command), std::chrono::steady_clock::now());
  if (command_worker_) co_return;
  command_worker_ = true;
  while (!command_queue_.empty()) {
    // Taken out of the queue before the first co_await: another call may add an entry while this
    // one is suspended, and a reference into the vector could then dangle.
    const std::string cmd = std::move(command_queue_.front().first);
    const auto asked_at = command_queue_.front().second;
    command_queue_.erase(command_queue_.begin());
    std::string reply(kRefusedCommand);
    std::optional<int> exit_status;  // told to the server when the command ran to its end
    try {
      ui_.status(style_.bold("The assistant wants to run a command in " + inert_line(settings_.workspace) + ":"));
      // Line by line, each inert: what is run is what is shown.
      const std::string shown = inert(cmd);
      // Splits the text for display. Two lines, cd x and make, appear as "$ cd x" and "> make";
      // the last piece has no line feed after it and ends the loop.
      std::size_t start = 0;
      for (;;) {
        const auto lf = shown.find('\n', start);
        ui_.status("  " + style_.cyan((start == 0 ? "$ " : "> ") + shown.substr(start, lf - start)));
        if (lf == std::string::npos) break;
        start = lf + 1;
      }
      const std::optional<bool> yes = co_await ui_.confirm(IdeUi::Ask::Command, shown, "Run it? [y/N] ");
      // Lateness matters only for a yes. A late no, or no answer, falls through to its own
      // message; in all three cases `reply` still holds the refusal.
      if (yes && *yes && std::chrono::steady_clock::now() - asked_at > kServerReplyLimit) {
        ui_.status(style_.yellow("Not run: the server stops waiting for a command after 20 seconds."));
      } else if (!yes) {
        ui_.status(style_.yellow("Not run: there is no terminal to confirm it."));
      } else if (!*yes) {
        ui_.status(style_.yellow("Not run."));
      } else {
        // Commands run one at a time: one stream serves them all.
        std::function<void(std::string_view)> on_output = [this](std::string_view piece) {
          ui_.output(command_output_.feed(piece));
        };
        const CommandResult result = co_await runner_.run(cmd, settings_.workspace, on_output);
        // Flushed before the exit status is printed and before the next command feeds the same
        // stream.
        ui_.output(command_output_.flush());
        reply = result.output;
        // The status is left out of the answer for an interrupted, refused or failed command, so
        // its presence means that the command ran to its end.
        if (!result.interrupted) exit_status = result.exit_code;
        ui_.status(style_.dim(result.interrupted ? std::string("(interrupted)")
                                                 : fmt::format("(exit status {})", result.exit_code)));
      }
    } catch (const std::exception& ex) {
      ui_.status(style_.red(std::string("Could not run the command: ") + inert_line(ex.what())));
      // The exception becomes the reply, so the server gets an answer and the worker goes on with
      // the next command.
      reply = std::string("The command could not be run: ") + ex.what();
    }
    json::object answer{{"output", reply}};
    if (exit_status) answer["exitStatus"] = *exit_status;
    send_("runCommand", std::move(answer));
  }
  // Nothing suspends between the last look at the queue and this line, so a command that arrives
  // later finds no worker and becomes one itself.
  command_worker_ = false;
}

// The heading counts added and removed lines; the diff follows, coloured by kind. Colour goes on
// after inert_line(), as the other way round the colour codes themselves would be treated as part
// of the text.
std::vector<std::string> IdeSide::diff_text(const PendingDiff& diff, bool) const {
  std::vector<std::string> lines;
  const auto d = unified_diff(diff.original, diff.replacement);
  const auto stats = diff_stats(d);
  lines.push_back(style_.bold(fmt::format("Proposed change to {}", display_path(diff.filepath))) + " " +
                  style_.green(fmt::format("+{}", stats.added)) + " " + style_.red(fmt::format("-{}", stats.removed)));
  lines.push_back(style_.dim("--- " + display_path(diff.filepath)));
  lines.push_back(style_.dim("+++ " + display_path(diff.filepath) + " (proposed)"));
  for (const auto& l : d) {
    switch (l.kind) {
      // A line's own controls would hide what is written: an added line
      // ending in "erase the line" showed as empty.
      case DiffLine::Kind::Hunk: lines.push_back(style_.cyan(inert_line(l.text))); break;
      case DiffLine::Kind::Added: lines.push_back(style_.green(inert_line(l.text))); break;
      case DiffLine::Kind::Removed: lines.push_back(style_.red(inert_line(l.text))); break;
      case DiffLine::Kind::Context: lines.push_back(inert_line(l.text)); break;
    }
  }
  return lines;
}

// One file at a time owns the live block. When another file's diff arrives, the block drawn so far
// is ended and a new one begins; an empty `live_file_` means that none is open.
void IdeSide::draw_diff(const PendingDiff& diff) {
  if (!live_file_.empty() && live_file_ != diff.filepath) ui_.end_live();
  live_file_ = diff.filepath;
  ui_.live(diff_text(diff, false));
}

// Each message brings the whole replacement so far, not an addition to it. The original is read
// from disk with the first message only, so later ones are compared with the text the proposal
// started from.
void IdeSide::show_diff(const json::value& data) {
  const std::string file = member_text(data, "filepath");
  const auto resolved = resolve(file);
  if (!resolved) {
    ui_.status(style_.yellow("Ignored a proposed change to " + inert_line(file) + ": it is outside the workspace."));
    return;
  }
  auto it = diffs_.find(file);
  if (it != diffs_.end() && it->second.deciding) return;  // the user is being asked about the last one
  if (it == diffs_.end()) {
    PendingDiff d;
    d.filepath = file;
    d.resolved = *resolved;
    std::string error;
    // A file that does not exist yet counts as empty, and its diff shows added lines only.
    // ask_about_diff() reads it the same way, so the two compare equal.
    d.original = read_text_file(*resolved, error).value_or("");
    it = diffs_.emplace(file, std::move(d)).first;
  }
  // on_state() looks up the history entry by this index to learn whether the writing goes on.
  it->second.step_index = member_int(data, "step_index", -1);
  it->second.replacement = member_text(data, "replacement");
  draw_diff(it->second);
}

// A frame that cannot be parsed is dropped without a reply. The handler runs as a coroutine of its
// own, so a question open for one message does not hold up the next frames. `report` gets the text
// of an exception that leaves the handler.
void IdeSide::dispatch(const std::string& frame, std::function<void(const std::string&)> report) {
  std::optional<protocol::Envelope> envelope = protocol::parse_envelope_or_drop(frame);
  if (!envelope || !envelope->type_is_string) return;
  std::string type = envelope->message_type;
  asio::co_spawn(executor_, handle(type, std::move(envelope->data)),
                 [type, report = std::move(report)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     report(fmt::format("Could not handle the server's {}: {}", inert_line(type), inert_line(ex.what())));
                   } catch (...) {
                   }
                 });
}

// Finds the diffs whose history entry has ended. They are collected first and decided afterwards
// because decide() can erase from diffs_, which would break the loop over it.
void IdeSide::on_state(const StateView& state) {
  std::vector<std::pair<std::string, bool>> ended;
  for (auto& [file, d] : diffs_) {
    if (d.deciding) continue;
    const NodeView* node = state.node(d.step_index);
    if (node != nullptr && node->active && !node->deleted) {
      d.seen_active = true;
      continue;
    }
    // The panel's states and the IDE's messages come on different sockets: a
    // state may be older than the diff. A finished entry counts once it was
    // seen running; a failed or deleted one has ended anyway; an entry gone
    // from the history (cleared, undone) once it was seen at all.
    const bool failed = node != nullptr && (node->deleted || node->error_title.has_value());
    // An entry that is missing or idle and was never seen active is left for a later state. One
    // seen active and now idle without an error goes to the question; one with an error, deleted,
    // or gone after being seen counts as failed.
    if (node == nullptr ? !d.seen_active : (!d.seen_active && !failed)) continue;
    ended.emplace_back(file, failed || node == nullptr);
  }
  for (const auto& [file, failed] : ended) decide(file, failed);
}

// Closes the collecting of a diff. `deciding` is set before anything else, so later messages and
// states leave the entry alone until it is erased. A file without a diff is ignored, which lets
// both callers report the same end.
void IdeSide::decide(const std::string& filepath, bool step_failed) {
  auto it = diffs_.find(filepath);
  if (it == diffs_.end() || it->second.deciding) return;
  it->second.deciding = true;
  if (live_file_ == filepath) {
    ui_.end_live();
    live_file_.clear();
  }
  if (step_failed) {
    ui_.status(style_.yellow("The edit of " + display_path(filepath) + " did not finish; nothing was written."));
    diffs_.erase(it);
    return;
  }
  // On an exception the entry has to go, or `deciding` would stay set and later proposals for this
  // file would be ignored.
  asio::co_spawn(executor_, ask_about_diff(filepath), [this, filepath](std::exception_ptr e) {
    if (!e) return;
    diffs_.erase(filepath);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ui_.status(style_.red(std::string("The proposed change could not be handled: ") + inert_line(ex.what())));
    } catch (...) {
    }
  });
}

// Works on its own copy, since the loop may replace `original` and a reference into diffs_ should
// not be held across the question. The entry itself stays in the map, marked as deciding, until
// the end.
asio::awaitable<void> IdeSide::ask_about_diff(std::string filepath) {
  PendingDiff diff = diffs_.at(filepath);
  const std::string shown = display_path(filepath);
  // Nothing to ask, so the entry is dropped and no acceptRejectDiff is sent.
  if (diff.replacement == diff.original) {
    ui_.status(style_.dim("The model proposed no change to " + shown + "."));
    diffs_.erase(filepath);
    co_return;
  }
  bool accepted = false;
  for (;;) {
    const std::optional<bool> yes = co_await ui_.confirm(
        IdeUi::Ask::Diff, fmt::format("{}", fmt::join(diff_text(diff, true), "\n")),
        fmt::format("Accept the changes to {}? [y/N] ", shown));
    if (!yes) {
      ui_.status(style_.yellow("Not written: there is no terminal to accept the changes to " + shown + "."));
      break;
    }
    if (!*yes) {
      ui_.status("Rejected: " + shown + " is left as it was.");
      break;
    }
    // Compared at the moment of writing: what the user accepted is a change
    // of the text the diff was made from, and nothing else.
    std::string error;
    const auto now = read_text_file(diff.resolved, error);
    const std::string current = now.value_or("");
    if (current != diff.original) {
      if (diff.replacement == current) {
        ui_.status(style_.dim(shown + " already holds the proposed change; nothing was written."));
        break;
      }
      // The next question compares the same replacement with the new text. If the original was
      // "a", the proposal "b" and the file now holds "c", the user sees "c" removed and "b" added.
      // The loop repeats until the file holds still between question and answer.
      diff.original = current;
      ui_.status(style_.yellow(shown + " changed since the change was proposed; nothing was written. "
                                       "The proposed change to the file as it is now:"));
      if (on_changed_meanwhile) on_changed_meanwhile(filepath);
      for (const auto& l : diff_text(diff, true)) ui_.status(l);
      continue;
    }
    if (write_text_file(diff.resolved, diff.replacement, error, !needs_yes(diff.resolved))) {
      accepted = true;
      ui_.status(style_.green("Wrote " + shown));
      if (on_written) on_written(shown);
    } else {
      ui_.status(style_.red("Could not write " + shown + ": " + inert_line(error)));
    }
    break;
  }
  // Erased before the reply, so the next proposal for this file starts with a fresh original.
  // `accepted` is true only if the file was written; a refusal, a failed write and a change
  // already in place all send false.
  diffs_.erase(filepath);
  send_("acceptRejectDiff", json::object{{"accepted", accepted}});
}

// `lines` counts from 1 with both ends included, and the first is expected to be at least 1;
// without it the whole file is taken. The result keeps the path as tidied text with its links,
// while the reading uses the resolved one. Problems are thrown as runtime_error with a text fit
// for display.
std::shared_ptr<RangeInFileWithContents> IdeSide::make_range(
    const std::string& file, std::optional<std::pair<std::int64_t, std::int64_t>> lines) const {
  const std::string path = fs::path(fs::path(file).is_absolute() ? file : settings_.workspace + "/" + file)
                               .lexically_normal()
                               .string();
  const auto resolved = resolve(path);
  if (!resolved) throw std::runtime_error(inert_line(file) + " is outside the workspace folder");
  std::string error;
  const auto text = read_text_file(*resolved, error);
  if (!text) throw std::runtime_error(inert_line(error));
  if (!lines) return RangeInFileWithContents::from_entire_file(path, *text);
  const auto all = diff_lines_of(*text);
  const auto count = static_cast<std::int64_t>(all.size());
  if (lines->first > count)
    throw std::runtime_error(fmt::format("{} has {} line{}", display_path(path), count, count == 1 ? "" : "s"));
  const std::int64_t last = std::min(lines->second, count);
  Range range(Position(lines->first - 1, 0),
              Position(last - 1, static_cast<std::int64_t>(cp_length(all[static_cast<std::size_t>(last - 1)]))));
  std::string contents = FileSystem::read_range_in_str(*text, range);
  return std::make_shared<RangeInFileWithContents>(path, std::move(range), std::move(contents));
}

// Replaces the selection as a whole and tells the server at once; an empty list is pushed too and
// clears it there. The ranges are kept because a later highlightedCode request is answered from
// them.
void IdeSide::set_selection(std::vector<std::shared_ptr<RangeInFileWithContents>> ranges) {
  selection_ = std::move(ranges);
  json::array pushed;
  for (const auto& r : selection_) pushed.push_back(r->to_json());
  send_("highlightedCodePush", json::object{{"highlightedCode", std::move(pushed)}});
}

}  // namespace tavrel::client
