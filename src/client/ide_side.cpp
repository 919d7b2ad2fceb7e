/*
 * Answers a server's messages for the user: dispatch() parses a frame and spawns handle(), which
 * picks a branch by type and replies through send_. Paths to read or change are checked by
 * allowed(), and commands and proposed diffs wait for ui_.confirm(). A proposed change lives in
 * diffs_ under its path: show_diff() creates or updates it, on_state() or an unlock message passes
 * it to decide(), and ask_about_diff() puts the question and sends the verdict. The deciding flag
 * freezes an entry from then on, and live_file_ names the file whose diff is being redrawn.
 */
#include "client/ide_side.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/util/protocol/envelope.h"
#include "libs/util/text/text.h"
#include "models/filesystem/filesystem.h"
#include "models/filesystem_edits.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A value that is no object, a missing key and a member of another type all give an empty string,
// so callers cannot tell them from empty text.
std::string member_text(const json::value& data, std::string_view key) {
  if (const auto* o = data.if_object())
    if (const auto* v = o->if_contains(key); v != nullptr && v->is_string()) return std::string(v->get_string());
  return {};
}

// Empty when the flag is absent or not a boolean, which leaves the default to the caller; handle()
// takes true for both "open" and "locked".
std::optional<bool> member_flag(const json::value& data, std::string_view key) {
  if (const auto* o = data.if_object())
    if (const auto* v = o->if_contains(key); v != nullptr && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::int64_t member_int(const json::value& data, std::string_view key, std::int64_t fallback) {
  if (const auto* o = data.if_object()) {
    if (const auto* v = o->if_contains(key)) {
      // JSON integers may be stored signed or unsigned, so both are accepted. A number stored as a
      // double, such as 3.0, gives the fallback.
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

std::string canonical(const std::string& path) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a file not yet
  // created can be compared too. If that fails, dots are removed from the text alone.
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::path(path).lexically_normal();
  return p.string();
}

constexpr std::string_view kRefusedCommand = "The user did not allow this command to run.";
// The server waits this long for any reply; a command confirmed later would
// run for nobody.
constexpr auto kServerReplyLimit = std::chrono::seconds(20);

}  // namespace

std::vector<std::string> workspace_files(const std::string& root, std::size_t limit) {
  // Compared with the bare folder name at any depth, so "src/build" is skipped like "build". Names
  // starting with a dot are skipped as well.
  static const std::vector<std::string_view> skipped = {"node_modules", "__pycache__", "env", "dist", "build",
                                                        "target", "out", "bin"};
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while walking ends the loop and keeps what was found. The limit applies before
  // sorting, so a cut list holds the files met first, not the first by name.
  for (; !ec && it != fs::recursive_directory_iterator() && out.size() < limit; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Separate from ec, so an entry whose type cannot be read does not end the whole walk.
    std::error_code sec;
    if (it->is_directory(sec)) {
      if (name.starts_with('.') || std::find(skipped.begin(), skipped.end(), name) != skipped.end() ||
          it->is_symlink(sec))
        it.disable_recursion_pending();
      continue;
    }
    // With root "/w", "/w/src/a.cpp" is listed as "src/a.cpp".
    if (it->is_regular_file(sec)) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = "no such file: " + path;
    return std::nullopt;
  }
  // Tested apart, because on Linux a folder can be opened for reading and fails only when it is
  // read.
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
  // An empty file inserts nothing and sets the failbit of text, not of in, so it is still returned
  // as an empty string.
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  return text.str();
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
  const fs::path target(path);
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and swaps the contents in one step. "/w/a.txt" is prepared as "/w/.a.txt.tavrel-tmp".
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tavrel-tmp");
  std::error_code ec;
  // Read before the rename, which would otherwise leave the file with the temporary one's
  // permissions, losing an executable bit for example.
  const auto perms = fs::status(target, ec).permissions();
  const bool existed = !ec && fs::exists(target);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot write " + path;
      return false;
    }
    out << text;
    // Pushes buffered text out now, so a full disk shows in the stream's state while the target is
    // still untouched.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      error = "cannot write " + path;
      return false;
    }
  }
  if (existed) fs::permissions(temp, perms, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    error = "cannot replace " + path + ": " + ec.message();
    return false;
  }
  return true;
}

IdeSide::IdeSide(asio::any_io_executor executor, IdeSideSettings settings, IdeUi& ui, Style style, Send send)
    : executor_(executor), settings_(std::move(settings)), ui_(ui), style_(style), send_(std::move(send)),
      runner_(executor) {
  if (!settings_.getenv) {
    settings_.getenv = [](const std::string& key) -> std::optional<std::string> {
      const char* v = std::getenv(key.c_str());
      // Unset stays distinct from set but empty: both are sent as an empty value, but the status
      // line differs.
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

std::string IdeSide::display_path(const std::string& path) const {
  const std::string& ws = settings_.workspace;
  // The slash test keeps the match on a folder boundary. In workspace "/w/app", "/w/app/x" becomes
  // "x" while "/w/application/x" stays whole.
  if (path.size() > ws.size() && path.starts_with(ws) && path[ws.size()] == '/') return path.substr(ws.size() + 1);
  return path;
}

bool IdeSide::allowed(const std::string& path) const {
  if (path.empty()) return false;
  const std::string target = canonical(fs::path(path).is_absolute() ? path : settings_.workspace + "/" + path);
  auto inside = [&](const std::string& root) {
    const std::string r = canonical(root);
    // Equal to the root or below it. The next character must be a slash, so "/w/app2" is not
    // inside "/w/app"; the root "/" needs its own case because it already ends in the slash.
    return target == r || (target.size() > r.size() && target.starts_with(r) && (r == "/" || target[r.size()] == '/'));
  };
  if (inside(settings_.workspace)) return true;
  for (const auto& f : settings_.extra_folders)
    if (inside(f)) return true;
  return false;
}

asio::awaitable<void> IdeSide::handle(std::string type, json::value data) {
  // These get no reply and no status line. A type that matches no branch below ends the same way.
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
    send_(type, edit_file(data));
  } else if (type == "openFiles" || type == "visibleFiles") {
    json::array files;
    for (const auto& f : settings_.open_files) files.emplace_back(f);
    // The member carries the name of the request, so both types give the same list under their own
    // key.
    send_(type, json::object{{type, std::move(files)}});
  } else if (type == "highlightedCode") {
    json::array ranges;
    for (const auto& r : selection_) ranges.push_back(json::object{{"filepath", r->filepath}, {"range", r->range.to_json()}});
    send_(type, json::object{{"highlightedCode", std::move(ranges)}});
  } else if (type == "getUserSecret") {
    const std::string key = member_text(data, "key");
    // An empty key is not looked up and counts as not set.
    const auto value = key.empty() ? std::nullopt : settings_.getenv(key);
    send_(type, json::object{{"value", value.value_or("")}});
    ui_.status(value ? fmt::format("Gave the server {} from the environment.", key)
                     : fmt::format("The server asked for {}, which is not set in the environment.", key));
  } else if (type == "runCommand") {
    co_await run_command(member_text(data, "command"));
  } else if (type == "showDiff") {
    show_diff(data);
  } else if (type == "showVirtualFile") {
    co_await ui_.page(member_text(data, "name"), member_text(data, "contents"));
  } else if (type == "setFileOpen") {
    if (member_flag(data, "open").value_or(true))
      ui_.status(style_.dim("Opened " + display_path(member_text(data, "filepath"))));
  } else if (type == "setSuggestionsLocked") {
    const std::string file = member_text(data, "filepath");
    const bool locked = member_flag(data, "locked").value_or(true);
    // An unlock while a change is pending means the writing is over, so the decision starts from
    // here without waiting for on_state(). If on_state() came first, decide() returns early.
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

json::value IdeSide::read_file(const json::value& data) {
  const std::string path = member_text(data, "filepath");
  if (!allowed(path)) {
    ui_.status(style_.yellow("Refused to let the server read " + path + ": it is outside the workspace."));
    return error_reply("refused: " + path + " is outside the workspace folder");
  }
  std::string error;
  auto text = read_text_file(path, error);
  if (!text) {
    ui_.status(style_.yellow("Could not read " + display_path(path) + ": " + error));
    return error_reply(error);
  }
  return json::object{{"contents", std::move(*text)}};
}

json::value IdeSide::edit_file(const json::value& data) {
  std::shared_ptr<FileEdit> edit;
  try {
    const auto* o = data.if_object();
    const auto* e = o != nullptr ? o->if_contains("edit") : nullptr;
    // Thrown so that a missing edit takes the same path as one that from_json() rejects.
    if (e == nullptr) throw std::runtime_error("the request has no edit");
    edit = FileEdit::from_json(*e);
  } catch (const std::exception& ex) {
    ui_.status(style_.yellow(std::string("The server sent an edit that cannot be read: ") + ex.what()));
    return error_reply(ex.what());
  }
  if (!allowed(edit->filepath)) {
    ui_.status(style_.yellow("Refused to let the server change " + edit->filepath + ": it is outside the workspace."));
    return error_reply("refused: " + edit->filepath + " is outside the workspace folder");
  }
  std::string error;
  auto before = read_text_file(edit->filepath, error);
  if (!before) {
    ui_.status(style_.yellow("Could not edit " + display_path(edit->filepath) + ": " + error));
    return error_reply(error);
  }
  std::string after;
  try {
    // Applied in memory first, so an edit that does not fit the text throws before the file is
    // touched.
    after = FileSystem::apply_edit_to_str(*before, edit).first;
  } catch (const std::exception& ex) {
    ui_.status(style_.yellow("Could not edit " + display_path(edit->filepath) + ": " + ex.what()));
    return error_reply(ex.what());
  }
  if (!write_text_file(edit->filepath, after, error)) {
    ui_.status(style_.yellow("Could not edit " + display_path(edit->filepath) + ": " + error));
    return error_reply(error);
  }
  ui_.status(style_.dim("Edited " + display_path(edit->filepath)));
  // The reply carries the text from before the edit; before is not used again and can be moved
  // out.
  return json::object{{"fileEdit", edit->to_json()}, {"fileContents", std::move(*before)}};
}

asio::awaitable<void> IdeSide::run_command(std::string command) {
  // The time of arrival is kept, so waiting behind other commands counts towards the limit. A
  // command that queues for 15 seconds and is confirmed 6 seconds later is not run.
  command_queue_.emplace_back(std::move(command), std::chrono::steady_clock::now());
  // One caller works through the queue while the others just add to it and return. Questions
  // therefore come one at a time, replies keep the order of the requests, and runner_.run(), which
  // throws while a command is running, is not entered twice.
  if (command_worker_) co_return;
  command_worker_ = true;
  while (!command_queue_.empty()) {
    // Taken out before the first co_await, because other requests may add to the queue while this
    // one is suspended.
    const std::string cmd = std::move(command_queue_.front().first);
    const auto asked_at = command_queue_.front().second;
    command_queue_.erase(command_queue_.begin());
    // Starts as the refusal, so the branches that do not run the command still send a reply.
    std::string reply(kRefusedCommand);
    try {
      ui_.status(style_.bold("The assistant wants to run a command in " + settings_.workspace + ":"));
      ui_.status("  " + style_.cyan("$ " + cmd));
      const std::optional<bool> yes = co_await ui_.confirm(IdeUi::Ask::Command, cmd, "Run it? [y/N] ");
      // Measured after the user has answered, since the question itself may stay open for long.
      if (yes && *yes && std::chrono::steady_clock::now() - asked_at > kServerReplyLimit) {
        ui_.status(style_.yellow("Not run: the server stops waiting for a command after 20 seconds."));
      } else if (!yes) {
        ui_.status(style_.yellow("Not run: there is no terminal to confirm it."));
      } else if (!*yes) {
        ui_.status(style_.yellow("Not run."));
      } else {
        const CommandResult result = co_await runner_.run(cmd, settings_.workspace,
                                                          [this](std::string_view piece) { ui_.output(piece); });
        reply = result.output;
        ui_.status(style_.dim(result.interrupted ? std::string("(interrupted)")
                                                 : fmt::format("(exit status {})", result.exit_code)));
      }
    } catch (const std::exception& ex) {
      // Caught inside the loop, so the server still gets a reply and the next command its turn. An
      // exception leaving the loop would keep command_worker_ true, and later commands would be
      // queued without anyone to run them.
      ui_.status(style_.red(std::string("Could not run the command: ") + ex.what()));
      reply = std::string("The command could not be run: ") + ex.what();
    }
    send_("runCommand", json::object{{"output", reply}});
  }
  command_worker_ = false;
}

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
      case DiffLine::Kind::Hunk: lines.push_back(style_.cyan(l.text)); break;
      case DiffLine::Kind::Added: lines.push_back(style_.green(l.text)); break;
      case DiffLine::Kind::Removed: lines.push_back(style_.red(l.text)); break;
      case DiffLine::Kind::Context: lines.push_back(l.text); break;
    }
  }
  return lines;
}

void IdeSide::draw_diff(const PendingDiff& diff) {
  // One block is live at a time. A diff of another file is finished into the transcript before
  // this one takes its place.
  if (!live_file_.empty() && live_file_ != diff.filepath) ui_.end_live();
  live_file_ = diff.filepath;
  ui_.live(diff_text(diff, false));
}

void IdeSide::show_diff(const json::value& data) {
  const std::string file = member_text(data, "filepath");
  if (!allowed(file)) {
    ui_.status(style_.yellow("Ignored a proposed change to " + file + ": it is outside the workspace."));
    return;
  }
  auto it = diffs_.find(file);
  if (it != diffs_.end() && it->second.deciding) return;  // the user is being asked about the last one
  if (it == diffs_.end()) {
    PendingDiff d;
    d.filepath = file;
    std::string error;
    // Read once, at the first message for the file; later messages replace just the step index and
    // the replacement, so the diff stays against the starting text. A file that cannot be read
    // counts as empty, and its proposal shows as all added.
    d.original = read_text_file(file, error).value_or("");
    it = diffs_.emplace(file, std::move(d)).first;
  }
  it->second.step_index = member_int(data, "step_index", -1);
  it->second.replacement = member_text(data, "replacement");
  draw_diff(it->second);
}

void IdeSide::dispatch(const std::string& frame, std::function<void(const std::string&)> report) {
  std::optional<protocol::Envelope> envelope = protocol::parse_envelope_or_drop(frame);
  if (!envelope || !envelope->type_is_string) return;
  std::string type = envelope->message_type;
  // Each frame gets a coroutine of its own, so a question left open by one does not hold up the
  // next. What handle() throws arrives in the completion handler, long after dispatch() has
  // returned.
  asio::co_spawn(executor_, handle(type, std::move(envelope->data)),
                 [type, report = std::move(report)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     report(fmt::format("Could not handle the server's {}: {}", type, ex.what()));
                   } catch (...) {
                   }
                 });
}

void IdeSide::on_state(const StateView& state) {
  // Collected first and decided after the loop, because decide() may erase from diffs_ and would
  // invalidate the iterator. The paths are copies, so they also outlive the erased entries.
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
    // An entry missing from the history waits if it was not seen active, and ends if it was. An
    // entry that is there but inactive waits until it was seen active, unless it failed.
    if (node == nullptr ? !d.seen_active : (!d.seen_active && !failed)) continue;
    // An entry gone from the history counts as failed, so its change is dropped without a
    // question.
    ended.emplace_back(file, failed || node == nullptr);
  }
  for (const auto& [file, failed] : ended) decide(file, failed);
}

void IdeSide::decide(const std::string& filepath, bool step_failed) {
  auto it = diffs_.find(filepath);
  if (it == diffs_.end() || it->second.deciding) return;
  // Set before anything else, so an unlock message and a state that both report the end lead to
  // one question, and show_diff() leaves the text alone from here on.
  it->second.deciding = true;
  if (live_file_ == filepath) {
    // Prints the block as ordinary output, so the diff stands above the question that follows.
    ui_.end_live();
    live_file_.clear();
  }
  if (step_failed) {
    ui_.status(style_.yellow("The edit of " + display_path(filepath) + " did not finish; nothing was written."));
    diffs_.erase(it);
    return;
  }
  asio::co_spawn(executor_, ask_about_diff(filepath), [this, filepath](std::exception_ptr e) {
    if (!e) return;
    // ask_about_diff() erases the entry itself when it ends normally. After an exception it is
    // done here, or the entry would stay marked as deciding and block later proposals for the
    // file.
    diffs_.erase(filepath);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ui_.status(style_.red(std::string("The proposed change could not be handled: ") + ex.what()));
    } catch (...) {
    }
  });
}

asio::awaitable<void> IdeSide::ask_about_diff(std::string filepath) {
  // A copy, so what gets written is the text the question was about, whatever happens to diffs_
  // while the coroutine is suspended.
  const PendingDiff diff = diffs_.at(filepath);
  const std::string shown = display_path(filepath);
  if (diff.replacement == diff.original) {
    ui_.status(style_.dim("The model proposed no change to " + shown + "."));
    diffs_.erase(filepath);
    co_return;
  }
  // Console ignores this subject, having printed the diff when its live block ended; another IdeUi
  // gets the full text here.
  const std::optional<bool> yes = co_await ui_.confirm(IdeUi::Ask::Diff, fmt::format("{}", fmt::join(diff_text(diff, true), "\n")),
                                                         fmt::format("Accept the changes to {}? [y/N] ", shown));
  // Turns true only after the file is written, so a failed write is reported to the server as not
  // accepted.
  bool accepted = false;
  if (!yes) {
    ui_.status(style_.yellow("Not written: there is no terminal to accept the changes to " + shown + "."));
  } else if (*yes) {
    std::string error;
    if (write_text_file(filepath, diff.replacement, error)) {
      accepted = true;
      ui_.status(style_.green("Wrote " + shown));
    } else {
      ui_.status(style_.red("Could not write " + shown + ": " + error));
    }
  } else {
    ui_.status("Rejected: " + shown + " is left as it was.");
  }
  diffs_.erase(filepath);
  send_("acceptRejectDiff", json::object{{"accepted", accepted}});
}

std::shared_ptr<RangeInFileWithContents> IdeSide::make_range(
    const std::string& file, std::optional<std::pair<std::int64_t, std::int64_t>> lines) const {
  // A relative name is taken from the workspace and dots are removed, so the check, the read and
  // the returned range all use the same path.
  const std::string path = fs::path(fs::path(file).is_absolute() ? file : settings_.workspace + "/" + file)
                               .lexically_normal()
                               .string();
  if (!allowed(path)) throw std::runtime_error(file + " is outside the workspace folder");
  std::string error;
  const auto text = read_text_file(path, error);
  if (!text) throw std::runtime_error(error);
  if (!lines) return RangeInFileWithContents::from_entire_file(path, *text);
  const auto all = diff_lines_of(*text);
  const auto count = static_cast<std::int64_t>(all.size());
  // A start behind the last line is an error, while an end behind it is cut back to the last line.
  if (lines->first > count)
    throw std::runtime_error(fmt::format("{} has {} line{}", display_path(path), count, count == 1 ? "" : "s"));
  const std::int64_t last = std::min(lines->second, count);
  Range range(Position(lines->first - 1, 0),
              Position(last - 1, static_cast<std::int64_t>(cp_length(all[static_cast<std::size_t>(last - 1)]))));
  std::string contents = FileSystem::read_range_in_str(*text, range);
  return std::make_shared<RangeInFileWithContents>(path, std::move(range), std::move(contents));
}

void IdeSide::set_selection(std::vector<std::shared_ptr<RangeInFileWithContents>> ranges) {
  // Kept as well as pushed, because later highlightedCode requests are answered from it. An empty
  // list replaces the old selection and is pushed as an empty array.
  selection_ = std::move(ranges);
  json::array pushed;
  for (const auto& r : selection_) pushed.push_back(r->to_json());
  send_("highlightedCodePush", json::object{{"highlightedCode", std::move(pushed)}});
}

}  // namespace tavrel::client
