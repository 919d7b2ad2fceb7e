/*
 * Lists a workspace's regular files and reads single ones through descriptors opened folder by
 * folder, so that the open itself refuses a link met below the root. list_workspace_files loads
 * .git/info/exclude first, lets Walk descend with a stack of ignore rules that grows on entering a
 * folder and shrinks on leaving it, then sorts the paths found. read_workspace_file reaches its
 * file through open_beneath, and it and the ignore files share the size check in read_fd. A file
 * or folder that cannot be opened gives an empty result, not an exception.
 */
#include "libs/repo_map/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "libs/repo_map/ignore_rules.h"

namespace tavrel::repo_map {

namespace {

// An ignore file larger than this is not read.
constexpr std::size_t kMaxIgnoreFileBytes = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The swap leaves the old descriptor in `other`, whose destructor closes it; in open_beneath
  // this closes the parent folder at the end of a turn of the loop.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads a regular file opened as `fd`, up to max_bytes; none when larger.
std::optional<FileContent> read_fd(int fd, std::size_t max_bytes) {
  struct stat st {};
  // The open descriptor is examined, not the name, so what is checked is what is read even if the
  // name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  FileContent content;
  content.size = st.st_size;
  content.mtime_ns = mtime_of(st);
  // No more than the size seen by fstat is read, so a file that grows meanwhile cannot exceed
  // max_bytes.
  content.text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < content.text.size()) {
    const ssize_t n = ::read(fd, content.text.data() + done, content.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank while read is taken as it was read.
  content.text.resize(done);
  return content;
}

// Opens `path` part by part from `dir`, which stays the caller's because the descent starts on a
// duplicate. Empty parts, "." and ".." are refused, so "/a", "a//b" and "a/" all give an empty Fd.
// For "a/b/c", a and b are opened as folders and c with last_flags.
Fd open_beneath(int dir, std::string_view path, int last_flags) {
  Fd current(::dup(dir));
  if (!current) return Fd();
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string part(path.substr(0, slash));
    if (part.empty() || part == "." || part == "..") return Fd();
    if (slash == std::string_view::npos)
      return Fd(::openat(current.get(), part.c_str(), last_flags | O_NOFOLLOW | O_CLOEXEC));
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    current = std::move(next);
    path.remove_prefix(slash + 1);
  }
}

struct Walk {
  std::size_t max_files;
  WorkspaceListing listing;
  IgnoreRules rules;

  void read_ignore_file(int dir, const char* name, std::string_view folder) {
    // Without O_NONBLOCK a FIFO of this name would block the open until a writer came; read_fd
    // then turns it down as not regular.
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    if (auto content = read_fd(fd.get(), kMaxIgnoreFileBytes)) rules.add(folder, content->text);
  }

  // Lists the folder open as `dir` (taken over), `folder` its path.
  void folder(Fd dir, const std::string& folder) {
    const std::size_t rules_before = rules.size();
    read_ignore_file(dir.get(), ".gitignore", folder);
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return;
    // From here the stream owns the descriptor and closedir closes it; had fdopendir failed, `dir`
    // would still have closed it.
    const int fd = dir.release();
    struct Entry {
      std::string name;
      bool is_folder;
      std::int64_t size;
      std::int64_t mtime_ns;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(stream)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (std::find(kVendoredFolders.begin(), kVendoredFolders.end(), name) != kVendoredFolders.end()) continue;
        entries.push_back({std::string(name), true, 0, 0});
      } else if (S_ISREG(st.st_mode)) {
        entries.push_back({std::string(name), false, static_cast<std::int64_t>(st.st_size), mtime_of(st)});
      }
    }
    // Sorting makes the walk independent of readdir's order, so a truncated listing keeps the same
    // files from run to run.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (Entry& entry : entries) {
      if (listing.truncated) break;
      std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
      if (rules.ignored(path, entry.is_folder)) continue;
      if (entry.is_folder) {
        Fd sub(::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) this->folder(std::move(sub), path);
        continue;
      }
      // Truncation is noted on meeting one file too many: with max_files 2, two files give a
      // complete listing and a third sets the flag.
      if (listing.files.size() >= max_files) {
        listing.truncated = true;
        break;
      }
      listing.files.push_back(WorkspaceFile{std::move(path), entry.size, entry.mtime_ns});
    }
    ::closedir(stream);
    // This folder's rules end with it, so that they do not weigh on its siblings, which are tested
    // next.
    rules.truncate(rules_before);
  }
};

}  // namespace

WorkspaceListing list_workspace_files(const std::string& root, std::size_t max_files) {
  Walk walk{max_files, {}, {}};
  // The root itself may be a symbolic link, as O_NOFOLLOW is absent here; the parts below it may
  // not.
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return {};
  if (Fd exclude = open_beneath(top.get(), ".git/info/exclude", O_RDONLY | O_NONBLOCK)) {
    if (auto content = read_fd(exclude.get(), kMaxIgnoreFileBytes)) walk.rules.add("", content->text);
  }
  walk.folder(std::move(top), "");
  // Folders were walked in name order, which is not the order of whole
  // paths: "a-b/x" comes after "a/x" in the walk and before it as a path.
  std::sort(walk.listing.files.begin(), walk.listing.files.end(),
            [](const WorkspaceFile& a, const WorkspaceFile& b) { return a.path < b.path; });
  return std::move(walk.listing);
}

std::optional<FileContent> read_workspace_file(const std::string& root, std::string_view path, std::size_t max_bytes) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::nullopt;
  Fd fd = open_beneath(top.get(), path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  return read_fd(fd.get(), max_bytes);
}

std::string content_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace tavrel::repo_map
