/*
 * Turns .gitignore-style text into ordered rules and decides whether a path is left out. add()
 * cuts a text into lines and appends a rule for each usable pattern, tagged with the folder it
 * came from. ignored() goes through those rules from the newest back, and the first one that
 * matches decides, so an outer folder's text has to be added before an inner one's for the inner
 * to win. Each comparison goes through glob_match(), a backtracking matcher with a bounded number
 * of steps.
 */
#include "libs/repo_map/ignore_rules.h"

namespace tavrel::repo_map {

const std::vector<std::string_view> kVendoredFolders = {
    ".git", ".hg", ".svn", ".tavrel", ".idea", ".vscode", ".vs", "node_modules", "bower_components",
    ".venv", "venv", "env", ".env", "__pycache__", ".pytest_cache", ".mypy_cache", ".tox", "site-packages",
    "vendor", "third_party", "dist", "build", "target", "out", ".gradle", ".next", ".cache",
};

namespace {

// Every file of the walk is matched against every pattern in force: a
// hostile .gitignore must not make that quadratic in its size.
constexpr std::size_t kGlobBudget = 4096;
constexpr std::size_t kMaxPatternBytes = 512;
// Counts stored rules, so blank lines and comments do not use it up.
constexpr std::size_t kMaxPatternsPerFile = 1000;

struct Glob {
  // Shared by all the recursive calls of one match and never reset, so each glob_match() call
  // needs its own Glob.
  std::size_t steps = 0;

  // Matches the class at p[0] == '[' against c; `end` gets the index past it,
  // or 0 when the class is not closed (then '[' is a plain character).
  bool in_class(std::string_view p, char c, std::size_t& end) {
    std::size_t i = 1;
    bool negated = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negated = true;
      ++i;
    }
    bool found = false;
    // A "]" straight after the opening is a member and not the end: "[]a]" matches "]" or "a".
    bool first = true;
    while (i < p.size() && (p[i] != ']' || first)) {
      first = false;
      char low = p[i];
      if (low == '\\' && i + 1 < p.size()) low = p[++i];
      char high = low;
      // A "-" just before the closing "]" is a plain character, so "[a-]" matches "a" or "-".
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        high = p[i + 2];
        if (high == '\\' && i + 3 < p.size()) high = p[++i + 2];
        i += 2;
      }
      if (c >= low && c <= high) found = true;
      ++i;
    }
    if (i >= p.size()) {
      end = 0;
      return false;
    }
    end = i + 1;
    return found != negated;
  }

  bool match(std::string_view p, std::string_view s) {
    while (true) {
      // Once past the budget the count stays past it, so every retry still pending in the callers
      // fails at once too.
      if (++steps > kGlobBudget) return false;
      if (p.empty()) return s.empty();
      if (p.starts_with("**")) {
        std::string_view rest = p.substr(2);
        if (rest.starts_with('/')) {
          // "**/" matches no folder or any run of whole folders.
          rest.remove_prefix(1);
          if (match(rest, s)) return true;
          for (std::size_t k = 0; k < s.size(); ++k)
            if (s[k] == '/' && match(rest, s.substr(k + 1))) return true;
          return false;
        }
        for (std::size_t k = 0; k <= s.size(); ++k)
          if (match(rest, s.substr(k))) return true;
        return false;
      }
      const char c = p[0];
      if (c == '*') {
        const std::string_view rest = p.substr(1);
        for (std::size_t k = 0; k <= s.size(); ++k) {
          if (match(rest, s.substr(k))) return true;
          if (k < s.size() && s[k] == '/') break;
        }
        return false;
      }
      if (s.empty()) return false;
      if (c == '?') {
        if (s[0] == '/') return false;
      } else if (c == '[') {
        std::size_t end = 0;
        const bool hit = in_class(p, s[0], end);
        if (end != 0) {
          if (!hit || s[0] == '/') return false;
          p.remove_prefix(end);
          s.remove_prefix(1);
          continue;
        }
        if (s[0] != '[') return false;
      } else if (c == '\\' && p.size() > 1) {
        if (s[0] != p[1]) return false;
        // Drops the backslash; the shared step below then drops the quoted character.
        p.remove_prefix(1);
      } else if (c != s[0]) {
        return false;
      }
      p.remove_prefix(1);
      s.remove_prefix(1);
    }
  }
};

std::string_view trim_trailing_blanks(std::string_view line) {
  // Trailing spaces are dropped unless quoted with "\".
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

// Folder "src" holds "src/a.c", but neither "src" itself nor "srcs/a.c".
bool inside(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  Glob glob;
  return glob.match(pattern, text);
}

void IgnoreRules::add(std::string_view folder, std::string_view text) {
  std::size_t added = 0;
  while (!text.empty() && added < kMaxPatternsPerFile) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = trim_trailing_blanks(line);
    if (line.empty() || line[0] == '#' || line.size() > kMaxPatternBytes) continue;
    Rule rule;
    rule.folder = std::string(folder);
    if (line[0] == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    // The final "/" is taken off before the search for other slashes, so "build/" still matches at
    // any depth, while "/build" and "a/b" are tied to the folder.
    if (line.ends_with('/')) {
      rule.folder_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // A "/" anywhere but at the end ties the pattern to this folder.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    rule.pattern = std::string(line);
    rules_.push_back(std::move(rule));
    ++added;
  }
}

bool IgnoreRules::ignored(std::string_view path, bool is_folder) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // With "*.log" followed by "!keep.log", the path "keep.log" meets the second rule first and is
  // kept.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.folder_only && !is_folder) continue;
    if (!inside(path, rule.folder)) continue;
    const std::string_view below = rule.folder.empty() ? path : path.substr(rule.folder.size() + 1);
    if (rule.anchored ? glob_match(rule.pattern, below) : glob_match(rule.pattern, base)) return !rule.negated;
  }
  return false;
}

}  // namespace tavrel::repo_map
