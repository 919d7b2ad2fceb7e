/*
 * Lists the JSON files of the sessions folder and joins each with the client's own note about it.
 * The file gives the id, the time and the title; the note, stored under the same id, gives the
 * workspace and port. remember_session writes the notes that saved_sessions later reads, both
 * through read_notes. Missing or unreadable data leaves fields empty instead of failing the
 * listing.
 */
#include "client/saved_sessions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "client/inert_text.h"
#include "client/state_view.h"

namespace tavrel::client {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kTitleColumns = 60;
constexpr const char* kNotes = "terminal_sessions.json";

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing, malformed or non-object file counts as no notes, and remember_session then starts a
// new one with just its own entry.
json::object read_notes(const std::string& global_folder) {
  const auto text = read_whole_file(fs::path(global_folder) / kNotes);
  if (!text) return {};
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

std::string shortened(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  if (text.size() <= kTitleColumns) return text;
  // The limit counts bytes, so it may fall inside a UTF-8 character. Continuation bytes look like
  // 10xxxxxx, and cut moves back past them to the lead byte: for a three-byte character at bytes
  // 59 to 61, cut goes from 60 to 59 and the character is dropped whole.
  std::size_t cut = kTitleColumns;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// The first entry that is not deleted and holds a question gives the title. Text that is not JSON,
// or a history without a question, gives an empty one, which format_sessions prints as "(no
// question)".
std::string title_of(const std::string& file_text) {
  boost::system::error_code ec;
  const auto v = json::parse(file_text, ec);
  if (ec) return {};
  const StateView state = read_state(v);
  // A saved file keeps a question as the description of its "User Input"
  // entry.
  for (const auto& node : state.timeline) {
    if (node.deleted) continue;
    if (node.user_input) return inert_line(shortened(*node.user_input));
    if (node.name == "User Input" && !node.description.empty()) return inert_line(shortened(node.description));
  }
  return {};
}

// A separator in the id could lead the path built from it out of the sessions folder, and a NUL
// would end the path early when it reaches the system.
bool plain_id(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// Words made only of the listed characters stay as they are; anything else, the empty string
// included, is quoted so that it remains one argument.
std::string shell_quoted(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<SavedSession> saved_sessions(const std::string& global_folder) {
  std::vector<SavedSession> out;
  const json::object notes = read_notes(global_folder);
  std::error_code ec;
  // A missing folder sets ec instead of throwing, and the loop body does not run. The body reuses
  // ec, but increment sets or clears it again before the condition looks at it.
  for (fs::directory_iterator it(fs::path(global_folder) / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
    SavedSession s;
    s.id = p.stem().string();
    const auto written = fs::last_write_time(p, ec);
    if (!ec)
      s.saved_at = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    if (const auto text = read_whole_file(p)) s.title = title_of(*text);
    if (const auto* note = notes.if_contains(s.id); note != nullptr && note->is_object()) {
      if (const auto* w = note->get_object().if_contains("workspace"); w != nullptr && w->is_string())
        s.workspace = std::string(w->get_string());
      // The range is checked before the cast, which would turn 65536 into 0.
      if (const auto* port = note->get_object().if_contains("port"); port != nullptr && port->is_int64() &&
                                                                     port->get_int64() > 0 && port->get_int64() < 65536)
        s.port = static_cast<std::uint16_t>(port->get_int64());
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const SavedSession& a, const SavedSession& b) {
    // Sessions saved in the same second are ordered by id, so the list does not depend on the
    // order the folder is read in.
    return a.saved_at != b.saved_at ? a.saved_at > b.saved_at : a.id < b.id;
  });
  return out;
}

bool session_saved(const std::string& global_folder, const std::string& id) {
  std::error_code ec;
  return plain_id(id) && fs::is_regular_file(fs::path(global_folder) / "sessions" / (id + ".json"), ec);
}

void remember_session(const std::string& global_folder, const std::string& id, const std::string& workspace,
                      std::uint16_t port) {
  // The whole object is read and written back, so the notes of other sessions are kept.
  json::object notes = read_notes(global_folder);
  notes[id] = json::object{{"workspace", workspace}, {"port", port}};
  const fs::path path = fs::path(global_folder) / kNotes;
  // Placed in the same folder as the target, because rename cannot move a file across file
  // systems.
  const fs::path temp = fs::path(global_folder) / (std::string(".") + kNotes + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << json::serialize(notes);
    // Returning before the rename leaves the previous notes in place when the write failed.
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
}

std::string format_sessions(const std::vector<SavedSession>& sessions, const Style& style) {
  if (sessions.empty()) return "No saved sessions.\n";
  std::string out = "Saved sessions, newest first (resume one with tavrel --session ID):\n";
  for (const auto& s : sessions) {
    std::tm local{};
    localtime_r(&s.saved_at, &local);
    // The title already went through inert_line in title_of; the id and the workspace come as
    // stored, so they pass through it here.
    out += fmt::format("  {}  {}  {}\n", style.bold(inert_line(s.id)), fmt::format("{:%Y-%m-%d %H:%M}", local),
                       s.title.empty() ? style.dim("(no question)") : s.title);
    out += "      " + style.dim(s.workspace.empty() ? std::string("workspace not known to this client")
                                                    : inert_line(s.workspace)) +
           "\n";
  }
  return out;
}

// Port 7000, session ab12 and workspace "/tmp/my app" give: tavrel --port 7000 --session ab12
// '/tmp/my app'.
std::string resume_command(std::uint16_t port, const std::string& session_id, const std::string& workspace) {
  return fmt::format("tavrel --port {} --session {} {}", port, shell_quoted(session_id), shell_quoted(workspace));
}

}  // namespace tavrel::client
