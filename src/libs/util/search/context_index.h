#pragma once
// The embedded context-item index: one SQLite file with a full-text (FTS5)
// index over the items' names, descriptions (file paths) and contents, so
// that items can be found and fetched without any outside program.
//
// The file is a cache. When it cannot be read (corrupt, or written by an
// older layout) it is logged once, deleted and made anew. Several server
// processes may use one file at once (WAL, and writers wait for each other);
// when another one makes the file anew, the next call here notices and
// reopens it. Calls are synchronous; each is one short statement or one
// transaction.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct fts5_tokenizer;
struct Fts5Tokenizer;

namespace tavrel {

// ~/.tavrel/server/context_index.sqlite3 (the folder is created).
std::string default_context_index_path();

// The index cannot be opened or used, even after being made anew.
class ContextIndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ContextIndex {
 public:
  struct Document {
    std::string id;  // "<provider>-<item>"
    std::string name;
    std::string description;
    std::string content;
  };
  struct Hit {
    std::string id;
    std::string name;
    std::string description;
  };

  // Opens or creates the file (mode 0600); throws ContextIndexError.
  explicit ContextIndex(std::string path);
  ~ContextIndex();
  ContextIndex(const ContextIndex&) = delete;
  ContextIndex& operator=(const ContextIndex&) = delete;

  // Adds the documents, replacing those with the same id, in one transaction.
  void add_documents(const std::vector<Document>& documents);
  // Merges pieces of the full-text index that add_documents left, writing
  // about `pages` pages (4 KB each) in one transaction. Returns
  // whether there was any to merge: call it again until it returns false,
  // after each add_documents, to keep searches fast and the file small.
  bool merge_step(int pages);
  std::optional<Document> get_document(std::string_view id);
  // Every word of `text` must match a word of the name, the description or
  // the content, or the start of one (in the content, a start of at least
  // two letters). Best first: matches in the name, then in the description,
  // then anywhere; within each, the most recently added first. The text is
  // never read as query syntax.
  std::vector<Hit> search(std::string_view text, std::size_t limit);

  const std::string& path() const { return path_; }

  // The full-text query for `text` in names and paths: each word quoted, as
  // a prefix. Empty when `text` holds no word.
  static std::string match_expression(std::string_view text);
  // The query for `text` in the index of whole texts, which knows no phrases:
  // every token of every word, the last one of a word as a prefix when it has
  // two letters or more. Empty when `text` holds no token.
  std::string text_match_expression(std::string_view text);

 private:
  struct Statement;
  void open();
  void open_tokenizer();
  void close();
  // Reopens the file when its path now names another file (made anew by
  // another process), so that writes do not go into the deleted one.
  void reopen_if_replaced();
  // Within a batch's transaction.
  void add_document(const Document& document);
  // Deletes the file and its WAL companions and opens a new one.
  void recreate(const std::string& reason);
  template <class Operation>
  auto recovering(Operation&& operation);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> find_;
  std::unique_ptr<Statement> insert_;
  std::unique_ptr<Statement> update_;
  std::unique_ptr<Statement> names_insert_;
  std::unique_ptr<Statement> names_delete_;
  std::unique_ptr<Statement> text_insert_;
  std::unique_ptr<Statement> text_delete_;
  std::unique_ptr<Statement> names_merge_;
  std::unique_ptr<Statement> text_merge_;
  std::unique_ptr<Statement> get_;
  std::unique_ptr<Statement> search_names_;
  std::unique_ptr<Statement> search_text_;
  std::unique_ptr<Statement> hit_;
  // The content index's own word splitting, for text_match_expression.
  std::unique_ptr<fts5_tokenizer> tokenizer_api_;
  Fts5Tokenizer* tokenizer_ = nullptr;
  // The file that is open, as the path named it then.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tavrel
