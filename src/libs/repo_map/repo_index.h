#pragma once
// The repository map's store: per workspace file its size, time and content
// hash, its definitions and the names it references, in one SQLite file
// beside the context index (~/.tavrel/server/repo_map.sqlite3). A file whose
// size or time changed is read again, and parsed again only when its hash
// changed; nothing else is touched.
//
// The file is a cache: one that cannot be read, or of another layout, is
// deleted and made anew. Calls are synchronous; writes are one transaction.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/repo_map/file_tags.h"
#include "libs/repo_map/parse_job.h"

struct sqlite3;

namespace tavrel::repo_map {

// ~/.tavrel/server/repo_map.sqlite3 (the folder is created).
std::string default_repo_index_path();

class RepoIndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredFile {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string hash;  // empty for a file kept without tags
};

// A referenced name, once per file, with how often the file names it.
struct NameCount {
  std::string name;
  std::uint32_t count = 0;

  bool operator==(const NameCount&) const = default;
};

struct FileSymbols {
  std::string path;
  std::string language;
  std::vector<Definition> definitions;  // in line order
  std::vector<NameCount> references;    // in name order
};

class RepoIndex {
 public:
  // Opens or creates the file (mode 0600); throws RepoIndexError.
  explicit RepoIndex(std::string path);
  ~RepoIndex();
  RepoIndex(const RepoIndex&) = delete;
  RepoIndex& operator=(const RepoIndex&) = delete;

  // The files held for the workspace `root`, by relative path.
  std::unordered_map<std::string, StoredFile> files(std::string_view root);
  // In one transaction: forgets the files named in `removed`, and writes
  // each of `parsed` (for an unchanged one only its size and time).
  void apply(std::string_view root, const std::vector<ParsedFile>& parsed, const std::vector<std::string>& removed);
  // Every file of the workspace with its symbols, in path order.
  std::vector<FileSymbols> load(std::string_view root);

  const std::string& path() const { return path_; }

 private:
  void open();
  void close();
  std::int64_t workspace_id(std::string_view root, bool create);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace tavrel::repo_map
