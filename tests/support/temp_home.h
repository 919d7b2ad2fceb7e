/*
 * Swaps the process-wide HOME variable on construction and puts it back on destruction, so
 * instances that overlap must be destroyed in reverse order.
 */
#pragma once
// Points HOME at a fresh empty folder for the life of the object.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace tavrel::testing {

class TempHome {
 public:
  TempHome() {
    const char* previous = std::getenv("HOME");
    if (previous != nullptr) previous_ = previous;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrel-home-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path. A failure
    // throws before HOME is touched.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    // Empty stands for a HOME that was not set.
    if (previous_.empty()) {
      unsetenv("HOME");
    } else {
      setenv("HOME", previous_.c_str(), 1);
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
};

}  // namespace tavrel::testing
