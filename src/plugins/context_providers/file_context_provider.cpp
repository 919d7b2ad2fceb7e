#include "plugins/context_providers/file_context_provider.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/util/text/strings.h"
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

// Lists one folder: its files are appended to `files`, its sub-folders to
// visit to `subfolders`, in listing order; a folder that cannot be listed is
// passed over. Returns false once the walk must stop.
bool list_folder(const std::string& folder, const IgnoreRules& rules, std::vector<std::string>& files,
                 std::vector<std::string>& subfolders) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return true;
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
  return true;
}

// Pre-order, depth first, entries in listing order, one folder per step.
class Walk {
 public:
  Walk(std::string top, const IgnoreRules& rules) : rules_(rules) { pending_.push_back(std::move(top)); }
  // Lists the next folder; false when the walk is over.
  bool step(std::vector<std::string>& files) {
    if (pending_.empty() || stopped_) return false;
    const std::string folder = std::move(pending_.back());
    pending_.pop_back();
    std::vector<std::string> subfolders;
    if (!list_folder(folder, rules_, files, subfolders)) {
      stopped_ = true;
      return false;
    }
    // Its sub-folders come before the folders listed before it.
    pending_.insert(pending_.end(), std::make_move_iterator(subfolders.rbegin()),
                    std::make_move_iterator(subfolders.rend()));
    return !pending_.empty();
  }

 private:
  const IgnoreRules& rules_;
  std::vector<std::string> pending_;
  bool stopped_ = false;
};

void walk(const std::string& top, const IgnoreRules& rules, std::vector<std::string>& files) {
  Walk w(top, rules);
  while (w.step(files)) {
  }
}

}  // namespace

namespace {

// Reads a regular file of at most MAX_SIZE_IN_BYTES into `buffer` (which
// holds MAX_SIZE_IN_BYTES + 1 bytes) and gives its text, or none when the
// file is too large, not a regular file, unreadable or not valid UTF-8.
// Non-blocking, so that a named pipe in the workspace cannot stall the open.
std::optional<std::string_view> read_text(const std::string& filepath, char* buffer) {
  int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_SIZE_IN_BYTES) {
    ::close(fd);
    return std::nullopt;
  }
  // The size fstat gave is what is read, which spares the read that would
  // only find the end; a file that reports no size is read to its end, up to
  // one byte past the limit so that a larger one is still refused.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t done = 0;
  while (done <= MAX_SIZE_IN_BYTES && (size == 0 || done < size)) {
    ssize_t n = ::read(fd, buffer + done, (size == 0 ? MAX_SIZE_IN_BYTES + 1 : size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buffer, done);
  if (done > MAX_SIZE_IN_BYTES || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Bytes of the first `chars` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  if (text.size() <= chars) return text.size();
  std::size_t i = 0;
  // Source files are mostly ASCII: eight bytes at a time while they are.
  while (i + 8 <= chars) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  std::size_t count = i;
  while (i < text.size() && count < chars) {
    ++count;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The first `chars` characters of valid UTF-8 text, as read in text mode
// ("\r\n" and a lone "\r" become "\n").
std::string text_prefix(std::string_view text, std::size_t chars) {
  std::size_t end = prefix_bytes(text, chars);
  // Without a "\r" among them the characters are the bytes as they are.
  if (std::memchr(text.data(), '\r', end) == nullptr)
    return std::string(text.substr(0, end));
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < chars; ++count) {
    if (text[i] == '\r') {
      out += '\n';
      i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    out.append(text.data() + i, next - i);
    i = next;
  }
  return out;
}

}  // namespace

std::optional<std::string> FileContextProvider::get_file_contents(const std::string& filepath) {
  auto buffer = std::make_unique_for_overwrite<char[]>(MAX_SIZE_IN_BYTES + 1);
  std::optional<std::string_view> text = read_text(filepath, buffer.get());
  if (!text) return std::nullopt;
  return text_prefix(*text, text->size());
}

std::vector<ContextItem> FileContextProvider::collect_items(const std::string& workspace_dir) const {
  std::vector<std::string> paths;
  IgnoreRules rules(ignore_patterns);
  walk(workspace_dir, rules, paths);
  std::vector<ContextItem> items;
  items.reserve(paths.size());
  auto buffer = std::make_unique_for_overwrite<char[]>(MAX_SIZE_IN_BYTES + 1);
  for (const std::string& path : paths) {
    std::optional<std::string_view> text = read_text(path, buffer.get());
    if (!text) continue;
    ContextItem item;
    item.description.name = base_name(path);
    item.description.description = path;
    item.description.id.provider_title = title;
    item.description.id.item_id = remove_meilisearch_disallowed_chars(path);
    item.content = text_prefix(*text, MAX_CONTENT_CHARACTERS);
    items.push_back(std::move(item));
  }
  return items;
}

asio::awaitable<std::vector<ContextItem>> FileContextProvider::provide_context_items(std::string workspace_dir) {
  co_return collect_items(workspace_dir);
}

namespace {

// Loop time one slice of the walk and the reads takes at most, about.
constexpr auto kFileSlice = std::chrono::milliseconds(2);

}  // namespace

asio::awaitable<IndexFill> FileContextProvider::provide_index_fill(std::string workspace_dir,
                                                                   const IndexedItems& indexed) {
  auto executor = co_await asio::this_coro::executor;
  auto slice_start = std::chrono::steady_clock::now();
  auto maybe_yield = [&]() -> asio::awaitable<void> {
    if (std::chrono::steady_clock::now() - slice_start < kFileSlice) co_return;
    co_await asio::post(executor, asio::use_awaitable);
    slice_start = std::chrono::steady_clock::now();
  };

  std::vector<std::string> paths;
  IgnoreRules rules(ignore_patterns);
  Walk walk_folders(workspace_dir, rules);
  while (walk_folders.step(paths)) co_await maybe_yield();

  IndexFill fill;
  auto buffer = std::make_unique_for_overwrite<char[]>(MAX_SIZE_IN_BYTES + 1);
  for (const std::string& path : paths) {
    co_await maybe_yield();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > MAX_SIZE_IN_BYTES)
      continue;
    ContextItemId id;
    id.provider_title = title;
    id.item_id = remove_meilisearch_disallowed_chars(path);
    std::string text_id = id.to_string();
    const ContextIndex::Stamp stamp{static_cast<std::int64_t>(st.st_size),
                                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (auto known = indexed.find(text_id); known != indexed.end() && known->second == stamp) {
      fill.kept.push_back(std::move(text_id));
      continue;
    }
    std::optional<std::string_view> text = read_text(path, buffer.get());
    if (!text) continue;
    fill.documents.push_back(
        {std::move(text_id), base_name(path), path, text_prefix(*text, MAX_CONTENT_CHARACTERS), stamp});
  }
  co_return fill;
}

}  // namespace tavrel
