#include "plugins/context_providers/file_context_provider.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/util/text/text.h"

namespace tavrel {

namespace asio = boost::asio;

const std::vector<std::string> DEFAULT_IGNORE_DIRS = {
    ".git",  ".vscode", ".idea", ".vs",     ".venv", "env",           ".env",         "node_modules", "dist",
    "build", "target",  "out",   "bin",     ".pytest_cache", ".vscode-test", ".tavrel", "__pycache__"};

FileContextProvider::FileContextProvider() : ignore_patterns(DEFAULT_IGNORE_DIRS) { title = "file"; }

void FileContextProvider::declare_fields(KindBuilder<FileContextProvider>& k) {
  k.field(&FileContextProvider::title, "title");
  k.field(&FileContextProvider::ignore_patterns, "ignore_patterns");
}
TAVREL_DEFINE_KIND(FileContextProvider, "plugins.context_providers")

namespace {

std::string join_path(const std::string& folder, const char* name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Patterns without wildcard characters are compared as text.
struct IgnoreRules {
  explicit IgnoreRules(const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
      if (p.find_first_of("*?[") == std::string::npos) literals.push_back(p);
      else wildcards.push_back(p);
    }
  }
  bool ignored(const char* name) const {
    for (const std::string& l : literals) {
      if (l == name) return true;
    }
    for (const std::string& w : wildcards) {
      if (::fnmatch(w.c_str(), name, FNM_NOESCAPE) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> literals;
  std::vector<std::string> wildcards;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Pre-order, depth first, entries in listing order; a folder that cannot be
// listed is passed over. Returns false once the walk must stop.
bool walk(const std::string& folder, const IgnoreRules& rules, std::vector<std::string>& files) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return true;
  std::vector<std::string> subfolders;
  while (dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string path = join_path(folder, name);
    unsigned char type = e->d_type;
    bool is_link = type == DT_LNK;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      is_link = S_ISLNK(st.st_mode);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    bool is_dir = type == DT_DIR;
    if (is_link) {
      // A link to a folder counts as a folder that is never entered.
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (is_dir) {
      if (!rules.ignored(name)) subfolders.push_back(std::move(path));
      continue;
    }
    files.push_back(std::move(path));
    if (files.size() > MAX_FILE_PATHS) return false;
  }
  dir.reset();
  for (const std::string& sub : subfolders) {
    if (!walk(sub, rules, files)) return false;
  }
  return true;
}

// Text as read in text mode: "\r\n" and a lone "\r" become "\n".
void translate_newlines(std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

}  // namespace

std::optional<std::string> FileContextProvider::get_file_contents(const std::string& filepath) {
  // Non-blocking, so that a named pipe in the workspace cannot stall the open.
  int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_SIZE_IN_BYTES) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (true) {
    if (done == text.size()) {
      // A file that grew since fstat: read on, within the limit.
      if (text.size() > MAX_SIZE_IN_BYTES) break;
      text.resize(std::min(text.size() + 65536, MAX_SIZE_IN_BYTES + 1));
    }
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  if (text.size() > MAX_SIZE_IN_BYTES || !is_valid_utf8(text)) return std::nullopt;
  translate_newlines(text);
  return text;
}

std::vector<ContextItem> FileContextProvider::collect_items(const std::string& workspace_dir) const {
  std::vector<std::string> paths;
  IgnoreRules rules(ignore_patterns);
  walk(workspace_dir, rules, paths);
  std::vector<ContextItem> items;
  items.reserve(paths.size());
  for (const std::string& path : paths) {
    std::optional<std::string> text = get_file_contents(path);
    if (!text) continue;
    ContextItem item;
    item.description.name = base_name(path);
    item.description.description = path;
    item.description.id.provider_title = title;
    item.description.id.item_id = remove_meilisearch_disallowed_chars(path);
    item.content = std::string(cp_substr(*text, 0, MAX_CONTENT_CHARACTERS));
    items.push_back(std::move(item));
  }
  return items;
}

asio::awaitable<std::vector<ContextItem>> FileContextProvider::provide_context_items(std::string workspace_dir) {
  co_return collect_items(workspace_dir);
}

}  // namespace tavrel
