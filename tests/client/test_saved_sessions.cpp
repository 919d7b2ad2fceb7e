// The saved sessions as the client lists them, and the command line that
// resumes one: it must work when pasted into a shell.
#include "client/saved_sessions.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::TempDir;

// The workspace is the only part of the command that varies here. A plain path stays bare, while a
// space or a character the shell acts on puts the whole path in single quotes. A quote inside the
// path closes the quoted run, adds \' and opens a new one, so it's becomes 'it'\''s'.
TEST(SavedSessions, ResumeCommandIsQuotedForTheShell) {
  const struct {
    std::string workspace;
    std::string shown;
  } cases[] = {
      {"/home/ann/proj", "tavrel --port 7000 --session s-1 /home/ann/proj"},
      {"/home/ann/my proj", "tavrel --port 7000 --session s-1 '/home/ann/my proj'"},
      {"/tmp/it's; rm -rf ~", "tavrel --port 7000 --session s-1 '/tmp/it'\\''s; rm -rf ~'"},
      {"/w/$(id)", "tavrel --port 7000 --session s-1 '/w/$(id)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_command(7000, "s-1", c.workspace), c.shown) << c.workspace;
}

TEST(SavedSessions, ListedNewestFirstWithTitleAndWorkspace) {
  TempDir global;
  global.put("sessions/old.json",
             R"({"history": {"timeline": [{"step": {"name": "User Input", "description": "first \u001b[2Jquestion"}}],
                 "current_index": 0}})");
  // No remember_session() follows for this one, so its workspace comes back empty and the list
  // says it is not known.
  global.put("sessions/new.json", R"({"history": {"timeline": [], "current_index": -1}})");
  global.put("sessions/notes.txt", "not a session");
  namespace fs = std::filesystem;
  // Both files are written within moments of each other, so the older time is set by hand to make
  // the order certain.
  fs::last_write_time(global / "sessions/old.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
  remember_session(global.path().string(), "old", "/work/old project", 7001);
  const auto sessions = saved_sessions(global.path().string());
  // Two, not three: notes.txt lies in the same directory but is no session.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "new");
  EXPECT_EQ(sessions[0].workspace, "");
  EXPECT_EQ(sessions[1].id, "old");
  EXPECT_EQ(sessions[1].title, "first ^[[2Jquestion");
  EXPECT_EQ(sessions[1].workspace, "/work/old project");
  EXPECT_EQ(sessions[1].port, 7001);
  const std::string listed = format_sessions(sessions, Style(false));
  EXPECT_THAT(listed, HasSubstr("first ^[[2Jquestion"));
  EXPECT_THAT(listed, HasSubstr("workspace not known to this client"));
  EXPECT_TRUE(session_saved(global.path().string(), "old"));
  // With .json added, "../sessions/old" leads back to a file that exists, so looking for the file
  // alone would accept it.
  for (const auto* id : {"gone", "", "..", "../sessions/old", "old.json"})
    EXPECT_FALSE(session_saved(global.path().string(), id)) << id;
}

}  // namespace
}  // namespace tavrel::client
