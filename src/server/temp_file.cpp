/*
 * Owns a mkstemp file by descriptor and name, and its destructor deletes the file unless keep()
 * was called.
 */
#include "server/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "libs/util/text/errors.h"

namespace tavrel::server {

TempFile::TempFile(std::string path_template, const std::string& failure_text) : path_(std::move(path_template)) {
  // Replaces the X's inside path_ itself, so path_ is the real name afterwards.
  fd_ = ::mkstemp(path_.data());
  if (fd_ < 0) throw_errno(failure_text);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write " + path_);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TempFile::close() {
  const int fd = fd_;
  if (fd < 0) return;
  // Cleared first: if close throws, the destructor must not close that number again.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno("Cannot write " + path_);
}

}  // namespace tavrel::server
