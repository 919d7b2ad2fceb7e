#pragma once
// A temporary file beside the file it is to become: written, then renamed
// into place by its owner; removed when dropped before that.

#include <string>
#include <string_view>

namespace tavrel::server {

class TempFile {
 public:
  // Creates the file from `path_template`, which ends in "XXXXXX" (mkstemp).
  // Throws std::system_error with `failure_text` when it cannot.
  TempFile(std::string path_template, const std::string& failure_text);
  // Closes the file and removes it unless kept.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Writes all of `data`; throws std::system_error ("Cannot write <path>").
  void write(std::string_view data);
  // Closes the file; a failed close is a failed write.
  void close();
  // The file stays when this object goes (it was renamed into place).
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace tavrel::server
