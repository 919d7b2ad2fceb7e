// The read-only workspace tools on temporary workspaces: their results, their
// caps and their refusals of hostile arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "libs/util/workspace/read_tools.h"
#include "support/temp_dir.h"

namespace tavrel::workspace {
namespace {

namespace fs = std::filesystem;

// The final line break keeps the count exact: 2500 lines stay 2500, with no empty line after them.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReadFile, GivesNumberedLinesWithinTheCap) {
  tavrel::testing::TempDir ws;
  ws.put("a.txt", "one\r\ntwo\nthree");
  ws.put("long.txt", numbered_lines(2500));
  ws.put("empty.txt", "");
  // The length is given because the text holds a NUL; built from the bare literal, the string
  // would end after "PK" and no longer look binary.
  ws.put("bin.dat", std::string("PK\0\3", 4));
  ws.put("wide.txt", std::string(3000, 'w') + "\n");
  // The byte e9 opens a longer UTF-8 sequence that the line break then interrupts, so it has to
  // come back as the replacement character ef bf bd.
  ws.put("bad-utf8.txt", "caf\xe9\n");
  ::mkfifo((ws.path() / "pipe").c_str(), 0600);
  struct Case {
    const char* what;
    ReadFileArgs args;
    bool error;
    std::string expected;  // the whole text, or a part of it when it starts with "~"
  };
  const Case cases[] = {
      {"whole file", {"a.txt", {}, {}}, false, "1\tone\n2\ttwo\n3\tthree\n"},
      {"a range", {"a.txt", 2, 2}, false, "2\ttwo\n"},
      {"end past the end", {"a.txt", 3, 99}, false, "3\tthree\n"},
      {"start past the end", {"a.txt", 4, {}}, true, "a.txt has 3 lines; start_line 4 lies past its end."},
      {"start 0", {"a.txt", 0, {}}, true, "start_line is counted from 1; 0 names no line."},
      {"end before start", {"a.txt", 3, 2}, true, "end_line 2 comes before start_line 3."},
      {"capped", {"long.txt", {}, {}}, false,
       "~2000\tline 2000\n[Lines 1-2000 of 2500 shown: at most 2000 lines are shown at once. Read on with start_line=2001.]\n"},
      {"capped from a start", {"long.txt", 2001, {}}, false, "~2500\tline 2500\n"},
      {"empty", {"empty.txt", {}, {}}, false, "empty.txt is empty."},
      {"binary", {"bin.dat", {}, {}}, true, "bin.dat is a binary file; it cannot be shown as text."},
      {"wide line", {"wide.txt", {}, {}}, false, "~ [line cut at 2000 characters]\n"},
      {"invalid UTF-8", {"bad-utf8.txt", {}, {}}, false, "1\tcaf\xef\xbf\xbd\n"},
      {"missing", {"nope.txt", {}, {}}, true, "The file nope.txt does not exist."},
      {"a folder", {".", {}, {}}, true, "~is a folder; list_files shows what it holds."},
      {"a FIFO does not block", {"pipe", {}, {}}, true, "pipe is not a regular file."},
      {"outside", {"../etc/passwd", {}, {}}, true, "~lies outside the workspace folder"},
      {"no path", {"", {}, {}}, true, "read_file needs the path of a file."},
  };
  for (const auto& c : cases) {
    const ToolResult r = read_file(ws.path().string(), c.args);
    EXPECT_EQ(r.is_error, c.error) << c.what << ": " << r.text;
    // Looking for "~" from position 0 backwards can only match at the very start, so this is a
    // starts-with test; the mark is stripped before the search.
    if (c.expected.rfind("~", 0) == 0) EXPECT_TRUE(contains(r.text, c.expected.substr(1))) << c.what << ": " << r.text.substr(0, 300);
    else EXPECT_EQ(r.text, c.expected) << c.what;
  }
  // A file larger than what is read says so at its end.
  ws.put("big.txt", numbered_lines(100));
  const ToolResult r = read_file(ws.path().string(), {"big.txt", 5, {}}, ReadFileLimits{2000, 2000, 100});
  EXPECT_TRUE(contains(r.text, "only its first part was read")) << r.text;
}

class WorkspaceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: "!keep.log" takes back what "*.log" has just excluded, so keep.log is
    // listed and run.log is not.
    ws.put(".gitignore", "build/\n*.log\n!keep.log\n");
    ws.put("src/main.py", "import os\nprint('Hello')\n# TODO: more\n");
    ws.put("src/util.py", "def helper():\n    return 42  # todo later\n");
    // This rule counts from its own folder and hides generated.py beside it, though the ignore
    // file at the root says nothing of it.
    ws.put("src/sub/.gitignore", "generated.py\n");
    ws.put("src/sub/generated.py", "TODO hidden\n");
    ws.put("src/sub/real.py", "x = 1\n");
    ws.put("build/out.txt", "TODO in build\n");
    ws.put("run.log", "TODO in a log\n");
    ws.put("keep.log", "TODO kept\n");
    ws.put("image.png", std::string("\x89PNG\0\0TODO", 10));
    ws.put(".git/config", "TODO in git\n");
    ws.put("vendor/lib/.git/config", "TODO in a nested repository's own folder\n");
    ws.put("README.md", "Read me\n");
    outside.put("secret.txt", "TODO secret\n");
    // The link is listed by its own name, but nothing beneath it may appear, and naming it as a
    // path is refused.
    fs::create_directory_symlink(outside.path(), ws.path() / "linked");
  }
  std::string root() const { return ws.path().string(); }
  tavrel::testing::TempDir ws, outside;
};

TEST_F(WorkspaceTree, ListsFilesGitignoreRespected) {
  struct Case {
    ListFilesArgs args;
    std::string expected;
  };
  // The order is by bytes, so "." and capitals come before small letters. A pattern without a
  // slash matches names at every depth ("*.py" finds src/sub/real.py); one with a slash is matched
  // from the root, and "src/s*" reaches the files below src/sub. The folder vendor holds nothing
  // but a .git folder, so its listing is empty without being an error.
  const Case cases[] = {
      {{"", ""}, ".gitignore\nREADME.md\nimage.png\nkeep.log\nlinked\nsrc/main.py\nsrc/sub/.gitignore\nsrc/sub/real.py\nsrc/util.py\n"},
      {{"vendor", ""}, "No files match.\n"},
      {{"src", "*.py"}, "src/main.py\nsrc/sub/real.py\nsrc/util.py\n"},
      {{"", "src/s*"}, "src/sub/.gitignore\nsrc/sub/real.py\n"},
      {{"src/main.py", ""}, "src/main.py\n"},
      {{"", "*.rs"}, "No files match.\n"},
  };
  for (const auto& c : cases) {
    const ToolResult r = list_files(root(), c.args);
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text, c.expected) << c.args.path << " " << c.args.pattern;
  }
  ListFilesLimits few;
  few.max_results = 2;
  const ToolResult capped = list_files(root(), {"", ""}, few);
  // The total still counts everything that matched: the 9 entries of the first case, the link
  // among them.
  EXPECT_EQ(capped.text, ".gitignore\nREADME.md\n[2 of 9 files shown; narrow the listing with path or pattern.]\n");
  ListFilesLimits tiny;
  tiny.walk.max_entries = 3;
  EXPECT_TRUE(contains(list_files(root(), {"", ""}, tiny).text, "The walk stopped after 3 entries"));

  // Four ways out of bounds: the parent folder, a link that leads outside, an absolute path and
  // the repository's own data.
  for (const char* refused : {"..", "linked", "/tmp", ".git"}) {
    const ToolResult r = list_files(root(), {refused, ""});
    EXPECT_TRUE(r.is_error) << refused << ": " << r.text;
  }
  // A folder that does not exist is an error, unlike a pattern that matches nothing.
  EXPECT_TRUE(list_files(root(), {"missing", ""}).is_error);
}

TEST_F(WorkspaceTree, SearchesContentsGitignoreRespectedBinariesSkipped) {
  struct Case {
    SearchArgs args;
    bool error;
    std::string expected;
  };
  // The fields after the query are regex, ignore case and path. Found lines are shown without
  // their indentation, as "return 42" in util.py shows. The skip notice counts image.png, so it is
  // absent when the search is kept to src, where no binary file lies. A query without matches is a
  // normal result; a broken pattern, an empty query or a path outside is an error.
  const Case cases[] = {
      {{"TODO", false, false, ""}, false,
       "keep.log:1: TODO kept\nsrc/main.py:3: # TODO: more\n[Skipped: 1 binary file.]\n"},
      {{"todo", false, true, "src"}, false, "src/main.py:3: # TODO: more\nsrc/util.py:2: return 42  # todo later\n"},
      {{"def \\w+\\(", true, false, ""}, false, "src/util.py:1: def helper():\n[Skipped: 1 binary file.]\n"},
      {{"print('", false, false, ""}, false, "src/main.py:2: print('Hello')\n[Skipped: 1 binary file.]\n"},  // literal: no regex meaning
      {{"nothing here", false, false, ""}, false, "No matches.\n[Skipped: 1 binary file.]\n"},
      {{"(unclosed", true, false, ""}, true, "The pattern could not be read: missing closing parenthesis (at character 9)."},
      {{"", false, false, ""}, true, "The search needs a query."},
      {{"TODO", false, false, "../"}, true, "The path ../ lies outside the workspace folder; only files inside it can be used."},
  };
  for (const auto& c : cases) {
    const ToolResult r = search_files(root(), c.args);
    EXPECT_EQ(r.is_error, c.error) << c.args.query << ": " << r.text;
    EXPECT_EQ(r.text, c.expected) << c.args.query;
  }
  SearchLimits few;
  // The skipped image is still reported because image.png comes before keep.log, where the search
  // stops.
  few.max_results = 1;
  EXPECT_EQ(search_files(root(), {"TODO", false, false, ""}, few).text,
            "keep.log:1: TODO kept\n[Stopped at 1 matches; narrow the search with path or a longer query.]\n"
            "[Skipped: 1 binary file.]\n");
  SearchLimits no_time;
  // With no time at all not even the first file is visited, so there is no skip notice either.
  no_time.walk.max_time = std::chrono::milliseconds(0);  // out of time from the start
  EXPECT_EQ(search_files(root(), {"TODO", false, false, ""}, no_time).text,
            "No matches.\n[The walk stopped after 0 seconds; name a smaller folder with path to see the rest.]\n");
  SearchLimits small;
  // Over 20 bytes are the root .gitignore (23), src/main.py (38) and src/util.py (42); the other
  // files in reach have 13 bytes or fewer.
  small.max_file_bytes = 20;
  EXPECT_TRUE(contains(search_files(root(), {"import", false, false, ""}, small).text, "[Skipped: 3 files over 20 bytes"));
}

TEST(WorkspaceTools, NeverShowTheFoldersOffLimits) {
  tavrel::testing::TempDir home;  // the home folder opened as the workspace
  home.put("notes.txt", "key notes\n");
  home.put(".tavrel/.env", "OPENAI_API_KEY=sk-secret-key\n");
  home.put(".tavrel/sessions/s.json", "{\"key\": 1}\n");
  // The second folder lies outside the workspace and must not disturb the rest of the list.
  const Workspace ws(home.path().string(), {(home.path() / ".tavrel").string(), "/elsewhere/ignored"});
  EXPECT_EQ(list_files(ws, {"", ""}).text, "notes.txt\n");
  EXPECT_EQ(search_files(ws, {"key", false, false, ""}).text, "notes.txt:1: key notes\n");
  // The last two spellings reach the folder by a detour, so the check has to work on the resolved
  // path, while the message repeats the path as it was given.
  for (const char* path : {".tavrel/.env", ".tavrel", "./.tavrel/sessions/s.json", "notes.txt/../.tavrel/.env"}) {
    const ToolResult r = read_file(ws, {path, {}, {}});
    EXPECT_TRUE(r.is_error) << path;
    EXPECT_EQ(r.text, "The path " + std::string(path) + " lies in a folder the tools leave alone.");
    EXPECT_TRUE(search_files(ws, {"key", false, false, path}).is_error) << path;
    EXPECT_TRUE(list_files(ws, {path, ""}).is_error) << path;
  }
  fs::create_directory_symlink(home.path() / ".tavrel", home.path() / "config-link");
  EXPECT_TRUE(read_file(ws, {"config-link/.env", {}, {}}).is_error);  // through a link that stays inside
  // A workspace given as a plain string carries no such list, so the same file can be read: the
  // refusal comes from the list and not from the folder's name.
  EXPECT_FALSE(read_file(home.path().string(), {".tavrel/.env", {}, {}}).is_error);  // nothing off limits given
}

TEST(SearchFiles, AHostilePatternIsStoppedByTheMatchLimit) {
  tavrel::testing::TempDir ws;
  // The "!" keeps "$" from matching after the run of a's, which makes the matcher try the ways to
  // split 30 letters into groups, 2^29 of them from the first letter alone.
  ws.put("a.txt", std::string(30, 'a') + "!\n");
  // Catastrophic backtracking: exponential without a match limit.
  const ToolResult r = search_files(ws.path().string(), {"(a+)+$", true, false, ""});
  EXPECT_TRUE(r.is_error) << r.text;
  EXPECT_TRUE(contains(r.text, "too costly")) << r.text;
  // A query of 2000 characters is an error even as literal text, where a mere lack of matches
  // would not be.
  EXPECT_TRUE(search_files(ws.path().string(), {std::string(2000, 'a'), false, false, ""}).is_error);
}

}  // namespace
}  // namespace tavrel::workspace
