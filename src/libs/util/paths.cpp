/*
 * Resolves the places the program reads from and writes to, making the user's folders as a side
 * effect of naming them. Paths in the user's area run from getHomeFolderPath() through
 * global_folder() and created_folder(), so asking for a path there touches the disk. Paths of
 * shipped data start from getDataFolderPath() and create nothing. The two meet in
 * getConfigFilePath(), which copies the shipped template into the user's folder on first use. The
 * only state kept between calls is the data folder override.
 */
#include "libs/util/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "libs/constants/constants.h"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

std::string& data_folder_override() {
  static std::string folder;
  return folder;
}

// The user's alone: made 0700 by mkdir itself, never readable for a moment.
fs::path created_folder(const fs::path& p) {
  // A folder already there keeps its mode; only make_global_folder_private() tightens it.
  if (fs::is_directory(p)) return p;
  fs::create_directories(p.parent_path());
  // EEXIST is accepted because another process may make the folder between the check above and
  // this call.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Cannot create the folder", p, std::error_code(errno, std::generic_category()));
  }
  return p;
}

// Takes group and other permissions off `p` (following no link); true when
// it changed something.
bool made_private(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  // chmod() follows links, so they must be turned away here.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) == 0) return false;
  // 0644 becomes 0600 and 0755 becomes 0700; a mode already without group and other bits returned
  // above, so it is not reported as changed.
  return ::chmod(p.c_str(), st.st_mode & 0700) == 0;
}

fs::path global_folder() {
  return created_folder(fs::path(getHomeFolderPath()) / TAVREL_GLOBAL_FOLDER);
}

fs::path default_config_template_path() { return fs::path(data_files_folder()) / TAVREL_DEFAULT_CONFIG_TEMPLATE; }

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw DataFileError("Could not read " + path.lexically_normal().string() + ": " +
                        std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw DataFileError("Could not read " + path.lexically_normal().string());
  }
  return std::move(text).str();
}

}  // namespace

std::string getHomeFolderPath() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::absolute(home).string();
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when the system names no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is a return of 0 with `found` null, so both are tested. The entry's
  // strings lie in `buffer`, which must live until pw_dir is copied out.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  throw std::runtime_error("Cannot find the home folder: HOME is not set and the user has no entry");
}

std::string getGlobalFolderPath() { return global_folder().string(); }

std::string getSessionsFolderPath() {
  // global_folder() runs first so that the parent is made 0700; create_directories() alone would
  // give it the default mode.
  return created_folder(global_folder() / TAVREL_SESSIONS_FOLDER).string();
}

std::string getServerFolderPath() {
  return created_folder(global_folder() / TAVREL_SERVER_FOLDER).string();
}

std::string getSessionFilePath(std::string_view session_id) {
  // The id becomes a file name: anything that could leave the sessions folder
  // or name the folder itself is refused before the disk is touched.
  if (session_id.empty() || session_id == "." || session_id == ".." ||
      session_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw InvalidSessionIdError("Invalid session id: " + std::string(session_id));
  }
  std::string name(session_id);
  name += TAVREL_SESSION_FILE_SUFFIX;
  return (fs::path(getSessionsFolderPath()) / name).string();
}

std::string getLogFilePath() { return (global_folder() / TAVREL_LOG_FILE).string(); }

std::string getDefaultConfigFile() { return read_whole_file(default_config_template_path()); }

std::string getConfigFilePath() {
  const fs::path path = global_folder() / TAVREL_CONFIG_FILE;
  // symlink_status() does not follow links, so even a dangling link counts as present and is not
  // replaced by the rename below.
  if (fs::exists(fs::symlink_status(path))) return path.string();

  const std::string text = getDefaultConfigFile();
  // Written beside it and renamed into place, so a failed write never leaves a
  // partial config.py that would then count as the user's own.
  std::random_device seed;
  // In the same folder, hence normally on the same file system, as rename() requires.
  const fs::path temporary =
      path.parent_path() / (std::string(TAVREL_CONFIG_FILE) + ".tmp" + std::to_string(seed()));
  {
    // The user's alone from its creation (it may come to hold their keys).
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    std::string_view rest(text);
    // write() may take only part: if it takes 600 of 1000 bytes, the next round offers the
    // remaining 400.
    while (error == 0 && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A delayed write error may surface only at close; an earlier error is kept, as it is the
    // cause.
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      // A separate code, so that a failed cleanup neither throws nor hides the first error.
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw fs::filesystem_error("Could not write the configuration file", temporary,
                                 std::error_code(error, std::generic_category()));
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("Could not create the configuration file", path, ec);
  }
  return path.string();
}

std::vector<std::string> make_global_folder_private() {
  std::vector<std::string> changed;
  const fs::path global = global_folder();
  const fs::path sessions = global / TAVREL_SESSIONS_FOLDER;
  const auto mend = [&](const fs::path& p) {
    if (made_private(p)) changed.push_back(p.string());
  };
  // Looks at one level only. A folder that is missing or cannot be listed ends the loop quietly,
  // and an empty prefix matches every name.
  const auto mend_files_in = [&](const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // is_regular_file() follows links, so links to files need the second test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (!it->path().filename().string().starts_with(prefix)) continue;
      mend(it->path());
    }
  };
  mend(global);
  mend(sessions);
  mend_files_in(global, "");
  mend_files_in(sessions, "");
  // The prefix also covers the files SQLite keeps beside the database, such as -wal and -shm.
  mend_files_in(global / TAVREL_SERVER_FOLDER, "context_index");
  return changed;
}

std::string getDataFolderPath() {
  if (!data_folder_override().empty()) return data_folder_override();
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string data_files_folder() {
  // For an executable in /opt/x/bin the prefix is /opt/x, giving /opt/x joined with either folder
  // name. An override must have no trailing slash, since parent_path() would then drop only the
  // slash.
  const fs::path prefix = fs::path(getDataFolderPath()).parent_path();
  const fs::path in_build = prefix / TAVREL_DATA_CONSTANTS_FOLDER;
  std::error_code ec;
  if (fs::is_directory(in_build, ec)) return in_build.string();
  const fs::path installed = prefix / TAVREL_INSTALLED_DATA_FOLDER;
  if (fs::is_directory(installed, ec)) return installed.string();
  // Neither exists: name the build folder's, so the missing-file error points somewhere.
  return in_build.string();
}

std::string find_data_file(std::string_view filename) {
  // An absolute `filename` replaces the folder when joined; whether the file exists is not
  // checked.
  return (fs::path(getDataFolderPath()) / filename).string();
}

void set_data_folder_path_override(std::string folder) {
  // The string is shared by the whole process without a lock, so set it while no other thread asks
  // for data paths.
  data_folder_override() = std::move(folder);
}

}  // namespace tavrel
