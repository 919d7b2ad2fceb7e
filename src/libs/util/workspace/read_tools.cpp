/*
 * Turns three kinds of request into text for the model: a numbered slice of a file, a sorted list
 * of paths, and the lines that match a pattern. Each of the three resolves the workspace, then the
 * path in it, and makes a refused path an error result. Listing and searching a folder go through
 * walk_files with a callback whose false return ends the walk; reading and searching share
 * read_regular_file, looks_binary and file_lines. When a count, size or time limit leaves
 * something out, a bracketed note says so.
 */
#include "libs/util/workspace/read_tools.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

// Has to stand before the include: pcre2.h uses it to map the unsuffixed pcre2_ names to the
// library for 8-bit units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "libs/util/text/text.h"
#include "libs/util/workspace/workspace_path.h"

namespace tavrel::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBinaryProbeBytes = 8 * 1024;

struct FileText {
  std::string bytes;
  bool cut = false;  // the file is longer than what was read
};

// Opens the resolved path without following a link put in its place since it
// was resolved, and without blocking on a FIFO.
std::optional<FileText> read_regular_file(const fs::path& p, std::size_t max_bytes, std::string& error,
                                          const std::string& shown) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno == ENOENT ? "The file " + shown + " does not exist."
                            : "The file " + shown + " could not be opened: " + std::strerror(errno) + ".";
    return std::nullopt;
  }
  struct stat st {};
  // Checked on the open descriptor and not on the path, so it describes the very file that is read
  // below. A FIFO that opened without blocking is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    error = folder ? shown + " is a folder; list_files shows what it holds." : shown + " is not a regular file.";
    return std::nullopt;
  }
  FileText out;
  // One byte more than may be kept is asked for, so that a longer file shows itself: with
  // max_bytes 8, a file of 10 bytes gets a buffer of 9, fills it, and is trimmed to 8 with cut
  // set, while one of 8 bytes stops at 8 and is whole.
  out.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(got);
  if (out.bytes.size() > max_bytes) {
    out.bytes.resize(max_bytes);
    out.cut = true;
  }
  return out;
}

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

// The lines of a file: LF pieces, a final LF starting no further line, a CR
// before the LF dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into text, so the caller must keep the file's bytes alive as long as it uses
  // the lines.
  std::vector<std::string_view> lines = split_lf(text);
  // Just one empty piece goes: "a\n\n" splits into "a", "" and "", and stays two lines, the second
  // blank.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return lines;
}

// Bad UTF-8 is replaced before counting, so the limit holds for the code points that are shown.
// The mark at the end comes on top of max_chars; note picks the spelled-out one over the ellipsis.
std::string shortened(std::string_view line, std::size_t max_chars, bool note) {
  std::string text = utf8_with_replacements(line);
  if (cp_length(text) <= max_chars) return text;
  std::string out(cp_substr(text, 0, max_chars));
  if (note) out += fmt::format(" [line cut at {} characters]", max_chars);
  else out += "…";
  return out;
}

std::string shown_path(const std::string& path) { return path.empty() ? std::string(".") : path; }

}  // namespace

ToolResult read_file(const Workspace& workspace, const ReadFileArgs& args, const ReadFileLimits& limits) {
  ResolvedWorkspace scope;
  fs::path p;
  try {
    scope = resolve_workspace(workspace);
    if (args.path.empty()) return tool_error("read_file needs the path of a file.");
    p = resolve_in_workspace(scope, args.path);
  } catch (const WorkspacePathError& e) {
    return tool_error(e.what());
  }
  const fs::path& root = scope.root;
  const std::string shown = workspace_relative(root, p);
  std::string error;
  auto file = read_regular_file(p, limits.max_bytes, error, shown);
  if (!file) return tool_error(error);
  if (looks_binary(file->bytes)) return tool_error(shown + " is a binary file; it cannot be shown as text.");
  const auto lines = file_lines(file->bytes);
  const long long total = static_cast<long long>(lines.size());
  const long long start = args.start_line.value_or(1);
  if (start < 1) return tool_error("start_line is counted from 1; " + std::to_string(start) + " names no line.");
  if (args.end_line && *args.end_line < start)
    return tool_error(fmt::format("end_line {} comes before start_line {}.", *args.end_line, start));
  // Asked before the comparison with total, so that an empty file is reported as empty and not as
  // a start_line past its end.
  if (total == 0) return {shown + " is empty.", false};
  if (start > total)
    return tool_error(fmt::format("{} has {} line{}{}; start_line {} lies past its end.", shown, total,
                                  total == 1 ? "" : "s", file->cut ? " in its first part read" : "", start));
  // Clamped to total first, so an end_line far past the file is no error and the subtraction below
  // cannot overflow.
  long long end = std::min(args.end_line.value_or(total), total);
  const long long cap = static_cast<long long>(limits.max_lines);
  const bool capped = end - start + 1 > cap;
  if (capped) end = start + cap - 1;

  std::string out;
  for (long long n = start; n <= end; ++n) {
    out += std::to_string(n);
    out += '\t';
    out += shortened(lines[static_cast<std::size_t>(n - 1)], limits.max_line_chars, true);
    out += '\n';
  }
  if (capped)
    out += fmt::format("[Lines {}-{} of {} shown: at most {} lines are shown at once. Read on with start_line={}.]\n",
                       start, end, total, limits.max_lines, end + 1);
  // Said only when the last line read is shown. A capped range ends before that line, so the two
  // notes never come together.
  if (file->cut && end == total)
    out += fmt::format("[The file is larger than {} bytes; only its first part was read.]\n", limits.max_bytes);
  return {out, false};
}

ToolResult list_files(const Workspace& workspace, const ListFilesArgs& args, const ListFilesLimits& limits) {
  ResolvedWorkspace scope;
  fs::path start;
  try {
    scope = resolve_workspace(workspace);
    start = resolve_in_workspace(scope, args.path);
  } catch (const WorkspacePathError& e) {
    return tool_error(e.what());
  }
  const fs::path& root = scope.root;
  std::error_code ec;
  if (!fs::exists(start, ec)) return tool_error("The folder " + shown_path(args.path) + " does not exist.");
  if (args.pattern.size() > 1'000) return tool_error("The pattern is longer than 1000 characters.");
  const bool whole_path = args.pattern.find('/') != std::string::npos;
  auto matches = [&](const std::string& rel) {
    if (args.pattern.empty()) return true;
    // rfind gives npos for a name without a slash, and npos + 1 wraps to 0, so "main.cpp" is kept
    // whole and "src/main.cpp" becomes "main.cpp".
    const std::string name = whole_path ? rel : rel.substr(rel.rfind('/') + 1);
    return ::fnmatch(args.pattern.c_str(), name.c_str(), 0) == 0;
  };
  if (!fs::is_directory(start, ec)) {
    const std::string rel = workspace_relative(root, start);
    return {matches(rel) ? rel + "\n" : "No files match.", false};
  }
  std::vector<std::string> found;
  std::size_t matching = 0;
  WalkEnd end;
  try {
    IgnoreRules ignore(root, scope.off_limits);
    end = walk_files(root, start, ignore, limits.walk, [&](const WalkEntry& e) {
      if (!matches(e.rel)) return true;
      // Counted even when found is full: the walk goes on past max_results so that the note can
      // give the number of matches.
      ++matching;
      if (found.size() < limits.max_results) found.push_back(e.rel);
      return true;
    });
  } catch (const std::runtime_error& e) {
    return tool_error(std::string("The workspace could not be listed: ") + e.what());
  }
  // The walk gives a folder's files before what its sub-folders hold, so "b.txt" comes before
  // "a/x.txt" until this sort puts whole paths in order.
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& f : found) out += f + "\n";
  if (found.empty()) out = "No files match.\n";
  const bool partial = end != WalkEnd::complete;
  if (matching > found.size())
    out += fmt::format("[{} of {}{} files shown; narrow the listing with path or pattern.]\n", found.size(),
                       partial ? "at least " : "", matching);
  if (partial) out += "[" + walk_end_note(end, limits.walk) + "]\n";
  return {out, false};
}

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

ToolResult search_files(const Workspace& workspace, const SearchArgs& args, const SearchLimits& limits) {
  if (args.query.empty()) return tool_error("The search needs a query.");
  if (args.query.size() > limits.max_query_bytes)
    return tool_error(fmt::format("The query is longer than {} bytes.", limits.max_query_bytes));
  ResolvedWorkspace scope;
  fs::path start;
  try {
    scope = resolve_workspace(workspace);
    start = resolve_in_workspace(scope, args.path);
  } catch (const WorkspacePathError& e) {
    return tool_error(e.what());
  }
  const fs::path& root = scope.root;
  std::error_code ec;
  if (!fs::exists(start, ec)) return tool_error("The path " + shown_path(args.path) + " does not exist.");

  // PCRE2_MATCH_INVALID_UTF lets a line with broken UTF-8 be searched around the bad bytes;
  // without it such a line gives a negative code, which the loop below would take for a pattern
  // that is too costly.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (!args.regex) options |= PCRE2_LITERAL;
  if (args.ignore_case) options |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(args.query.data()),
                                                           args.query.size(), options, &error_code, &error_offset,
                                                           nullptr));
  if (!code)
    return tool_error(fmt::format("The pattern could not be read: {} (at character {}).", pcre2_message(error_code),
                                  error_offset));
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  // These three limits bound the backtracking of one pcre2_match call; going past one gives a
  // negative code, not a long wait.
  pcre2_set_match_limit(context.get(), limits.match_limit);
  pcre2_set_depth_limit(context.get(), 10'000);
  pcre2_set_heap_limit(context.get(), 20'000);  // KiB

  std::string out;
  std::size_t hits = 0, too_large = 0, binary = 0;
  bool too_costly = false, out_of_time = false;
  // Matching within one large file counts against the walk's time too.
  const auto deadline = std::chrono::steady_clock::now() + limits.walk.max_time;
  // False ends the whole walk: out of time, too costly a pattern, or enough hits. A file that is
  // skipped or cannot be read returns true, so that the search goes on with the next.
  auto search_one = [&](const fs::path& p, const std::string& rel) {
    std::string error;
    auto file = read_regular_file(p, limits.max_file_bytes, error, rel);
    if (!file) return true;
    if (file->cut) {
      ++too_large;
      return true;
    }
    if (looks_binary(file->bytes)) {
      ++binary;
      return true;
    }
    const auto lines = file_lines(file->bytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i % 256 == 255 && std::chrono::steady_clock::now() >= deadline) {
        out_of_time = true;
        return false;
      }
      // Each line is a subject of its own, so ^ and $ hold at its ends and no match can span two
      // lines.
      const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(lines[i].data()), lines[i].size(), 0, 0,
                                 match.get(), context.get());
      if (rc == PCRE2_ERROR_NOMATCH) continue;
      if (rc < 0) {
        too_costly = true;
        return false;
      }
      std::string_view line = lines[i];
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      out += fmt::format("{}:{}: {}\n", rel, i + 1, shortened(line, limits.max_shown_chars, false));
      if (++hits >= limits.max_results) return false;
    }
    return true;
  };

  WalkEnd end = WalkEnd::complete;
  if (fs::is_directory(start, ec)) {
    try {
      IgnoreRules ignore(root, scope.off_limits);
      end = walk_files(root, start, ignore, limits.walk, [&](const WalkEntry& e) {
        return e.is_link || search_one(e.path, e.rel);  // links may lead anywhere: read_file resolves them
      });
    } catch (const std::runtime_error& e) {
      return tool_error(std::string("The workspace could not be searched: ") + e.what());
    }
  } else {
    search_one(start, workspace_relative(root, start));
  }
  if (too_costly)
    return tool_error("The pattern is too costly to match (it went past the matching limit); write a simpler one.");
  if (hits == 0) out = "No matches.\n";
  if (hits >= limits.max_results)
    out += fmt::format("[Stopped at {} matches; narrow the search with path or a longer query.]\n", limits.max_results);
  if (too_large || binary) {
    std::vector<std::string> parts;
    if (too_large) parts.push_back(fmt::format("{} file{} over {} bytes", too_large, too_large == 1 ? "" : "s",
                                               limits.max_file_bytes));
    if (binary) parts.push_back(fmt::format("{} binary file{}", binary, binary == 1 ? "" : "s"));
    out += "[Skipped: " + join(parts, " and ") + ".]\n";
  }
  // A callback that returns false makes the walk report stopped, and a single file leaves
  // complete, so the real reason is put back for the note.
  if (out_of_time) end = WalkEnd::time_limit;
  if (end == WalkEnd::entry_limit || end == WalkEnd::time_limit) out += "[" + walk_end_note(end, limits.walk) + "]\n";
  return {out, false};
}

}  // namespace tavrel::workspace
