#pragma once
// The sessions the server saved (~/.tavrel/sessions/ID.json), as the client
// lists them for resuming: read only, never written. Their files hold no
// workspace, so the client keeps its own note of the workspace and port each
// session ran with (terminal_sessions.json beside them).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "client/style.h"

namespace tavrel::client {

struct SavedSession {
  std::string id;
  std::string title;      // the first question, inert, shortened; empty when none
  std::string workspace;  // empty when this client never ran it
  std::optional<std::uint16_t> port;
  std::time_t saved_at = 0;
};

// Newest first. `global_folder` is ~/.tavrel.
std::vector<SavedSession> saved_sessions(const std::string& global_folder);
// True when the server saved a session of this id.
bool session_saved(const std::string& global_folder, const std::string& id);
// Notes the workspace and port of a session (best effort: a failure to write
// the note only loses it).
void remember_session(const std::string& global_folder, const std::string& id, const std::string& workspace,
                      std::uint16_t port);
// The list as printed by --list-sessions and :sessions.
std::string format_sessions(const std::vector<SavedSession>& sessions, const Style& style);
// The command line that resumes a session, quoted for a POSIX shell.
std::string resume_command(std::uint16_t port, const std::string& session_id, const std::string& workspace);

}  // namespace tavrel::client
