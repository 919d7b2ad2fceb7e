#pragma once
// The embedded context-item index: one SQLite file with a full-text (FTS5)
// index over the items' names, descriptions (file paths) and contents, so
// that items can be found and fetched without any outside program.
//
// Items belong to the workspace whose session offered them, and searches and
// fetches name that workspace: one project's files never answer another's.
//
// The file is a cache, and its name carries its layout, so that servers of
// other versions sharing the folder keep their own file. A file of this
// layout that cannot be read (corrupt) is logged once, deleted and made anew;
// one of another layout is left alone. Several server processes may use one
// file at once (WAL). No call waits for another process's lock: a write that
// finds the file locked throws ContextIndexBusy at once and its caller tries
// again later. When another process makes the file anew, the next call here
// notices and reopens it. A file that cannot be opened (a folder at its path,
// a file without write permission) leaves the index closed; ensure_open()
// tries again, making the file anew where its folder allows it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct fts5_tokenizer;
struct Fts5Tokenizer;

namespace tavrel {

// The layout of the tables; part of the file's name.
inline constexpr int kContextIndexLayout = 8;

// ~/.tavrel/server/context_index.v8.sqlite3 (the folder is created).
std::string default_context_index_path();

// The index cannot be opened or used, even after being made anew.
class ContextIndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another process holds the lock this call needed; nothing was changed.
class ContextIndexBusy : public ContextIndexError {
 public:
  using ContextIndexError::ContextIndexError;
};

class ContextIndex {
 public:
  // What a file's item was made from, so that an unchanged file is not read.
  struct Stamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Document {
    std::string id;  // "<provider>-<item>"
    std::string name;
    std::string description;
    std::string content;
    std::optional<Stamp> stamp = std::nullopt;
  };
  struct Hit {
    std::string id;
    std::string name;
    std::string description;
  };
  // Whose items a search answers: one workspace, the given providers' titles.
  struct Scope {
    std::string workspace;
    std::vector<std::string> providers;
  };
  struct SearchResult {
    std::vector<Hit> hits;
    // The time budget ran out: `hits` are those found until then.
    bool partial = false;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens or creates the file (mode 0600); when that fails the index stays
  // closed (logged) until ensure_open() succeeds.
  explicit ContextIndex(std::string path);
  ~ContextIndex();
  ContextIndex(const ContextIndex&) = delete;
  ContextIndex& operator=(const ContextIndex&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Opens the file when it is closed: a file of this layout that cannot be
  // opened or read is made anew where the folder allows it (an empty folder
  // at its path is removed; a non-empty one and a file of another layout are
  // left alone). False, logged at warning level, when it stays closed.
  bool ensure_open();

  // Adds `workspace`'s documents, replacing those with the same id there, in
  // one transaction. Throws ContextIndexBusy when another process writes.
  void add_documents(std::string_view workspace, const std::vector<Document>& documents);
  // Removes the workspace's documents with these ids, in one transaction.
  void remove_documents(std::string_view workspace, const std::vector<std::string>& ids);
  // Every item of the provider (by title) in the workspace: id and stamp.
  std::unordered_map<std::string, std::optional<Stamp>> items_of(std::string_view workspace,
                                                                 std::string_view provider);
  // Merges pieces of the full-text index that add_documents left, writing
  // about `pages` pages (16 KB each) in one transaction. Returns
  // whether there was any to merge: call it again until it returns false,
  // after each add_documents, to keep searches fast and the file small.
  bool merge_step(int pages);
  std::optional<Document> get_document(std::string_view workspace, std::string_view id);
  // Items of `scope` for which every word of `text` matches a word of the
  // name, the description or the content, or the start of one (in the
  // content, a start of at least two letters). Three passes, in order:
  // matches in the name, in the description, anywhere; within each, names
  // equal to the text (with or without their extension) first, then names
  // that begin with it, then the rest, shorter paths first. The text is
  // never read as query syntax. The statements stop once `budget` has passed
  // (the result is then partial).
  SearchResult search(std::string_view text, std::size_t limit, const Scope& scope,
                      std::chrono::microseconds budget = std::chrono::milliseconds(3));

  const std::string& path() const { return path_; }
  // For tests: the clock that search budgets are measured on.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // The full-text query for `text` in names and paths: each word quoted, as
  // a prefix. Empty when `text` holds no word.
  static std::string match_expression(std::string_view text);
  // The query for `text` in the index of whole texts, which knows no phrases:
  // every token of every word, the last one of a word as a prefix when it has
  // two letters or more, unless it begins `scope_word` (the word that names
  // a workspace in that index would match it). Empty when `text` holds no
  // token.
  std::string text_match_expression(std::string_view text, std::string_view scope_word = {});

 private:
  struct Statement;
  void open();
  void open_tokenizer();
  void close();
  // Reopens the file when its path now names another file (made anew by
  // another process), so that writes do not go into the deleted one.
  void reopen_if_replaced();
  // Within a batch's transaction.
  void add_document(std::string_view workspace, const Document& document);
  void remove_document(std::string_view workspace, std::string_view id);
  // Deletes the file and its WAL companions and opens a new one.
  void recreate(const std::string& reason);
  template <class Operation>
  auto recovering(Operation&& operation);
  template <class Body>
  void in_transaction(const char* what, Body&& body);
  static int on_progress(void* self);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> find_;
  std::unique_ptr<Statement> insert_;
  std::unique_ptr<Statement> update_;
  std::unique_ptr<Statement> stamp_update_;
  std::unique_ptr<Statement> content_insert_;
  std::unique_ptr<Statement> content_update_;
  std::unique_ptr<Statement> item_delete_;
  std::unique_ptr<Statement> content_delete_;
  std::unique_ptr<Statement> names_insert_;
  std::unique_ptr<Statement> names_delete_;
  std::unique_ptr<Statement> text_insert_;
  std::unique_ptr<Statement> text_delete_;
  std::unique_ptr<Statement> names_merge_;
  std::unique_ptr<Statement> text_merge_;
  std::unique_ptr<Statement> get_;
  std::unique_ptr<Statement> items_of_;
  std::unique_ptr<Statement> search_names_;
  std::unique_ptr<Statement> search_text_;
  // The content index's own word splitting, for text_match_expression.
  std::unique_ptr<fts5_tokenizer> tokenizer_api_;
  Fts5Tokenizer* tokenizer_ = nullptr;
  // The file that is open, as the path named it then.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Clock clock_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace tavrel
