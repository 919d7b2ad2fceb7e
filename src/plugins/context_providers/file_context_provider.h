#pragma once
// The workspace's files as context items ("file-<path without disallowed
// characters>"): offered to the search index at session start, fetched back
// from it when picked.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/context_provider.h"

namespace tavrel {

inline constexpr std::size_t MAX_SIZE_IN_BYTES = 1048576;
// The walk stops once it has collected more than this many file paths.
inline constexpr std::size_t MAX_FILE_PATHS = 1000;
// Characters of a file that go into its item.
inline constexpr std::size_t MAX_CONTENT_CHARACTERS = 2000;
extern const std::vector<std::string> DEFAULT_IGNORE_DIRS;

class FileContextProvider : public RecordBase<FileContextProvider, ContextProvider> {
 public:
  TAVREL_KIND(FileContextProvider)
  FileContextProvider();
  // Shell-style patterns matched against the name of every folder met.
  std::vector<std::string> ignore_patterns;
  static void declare_fields(KindBuilder<FileContextProvider>& k);

  // The file's text; none when it is larger than MAX_SIZE_IN_BYTES, not a
  // regular file, unreadable or not valid UTF-8.
  static std::optional<std::string> get_file_contents(const std::string& filepath);

  // Walks the workspace top-down in listing order, skipping ignored folders
  // and links to folders, collects at most MAX_FILE_PATHS + 1 files and gives
  // one item per readable text file with its first 2000 characters.
  boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) override;
  // The same walk in slices of a few milliseconds, between which the loop
  // serves others; a file whose size and modification time are those the
  // index holds for it is not read again (its id is kept).
  boost::asio::awaitable<IndexFill> provide_index_fill(std::string workspace_dir, const IndexedItems& indexed) override;
  // The same, without the event loop.
  std::vector<ContextItem> collect_items(const std::string& workspace_dir) const;
};

}  // namespace tavrel
