#pragma once
// A temporary file beside the file it is to become: written, then renamed
// into place by its owner; removed when dropped before that.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::server {

// The mkstemp template of a temporary beside `path`: ".<name>.<pid>.XXXXXX"
// in the same folder, <pid> being this process's id.
std::string temporary_template_beside(const std::string& path);

// Whether the process that named itself `pid` in the temporary at `path` is
// gone: no such process runs, or the one that runs started after the file was
// last changed (it took over the id of one that was killed). This process's
// own id counts as gone: its saves are written whole within one call, so a
// temporary with its id that is seen between calls is a dead namesake's.
// When it cannot be told, the writer is taken to be there.
bool temporary_writer_gone(std::uint64_t pid, const std::string& path);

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
