#include "libs/util/search/context_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "libs/util/logging.h"
#include "libs/util/paths.h"

namespace tavrel {

namespace {

// A file of another layout is another version's: each keeps its own.
const std::string kFileName = "context_index.v" + std::to_string(kContextIndexLayout) + ".sqlite3";

// The items, their texts apart (so that ranking and filtering read small
// rows), and two full-text indexes over them that store no text of their
// own. Names and paths are short and searched as the user types them
// (phrases, one-letter prefixes), so they get positions and prefix indexes.
// The contents are nine tenths of the text: their index keeps only which
// items hold a word (detail=none, no prefix indexes), which halves the cost
// of filling it; it takes name, path and content as one text so that a query
// whose words fall in different fields still matches. Neither keeps the
// sizes of its columns, which only ranking by relevance reads.
//
// Both hold, with each item, a word naming its workspace (scope_word), which
// every search asks for too: the index then finds one workspace's matches
// without walking those of the others. The paths in the names' index are
// those inside the workspace, as the user sees them: the folders above it
// are the same for every item and would match every query.
//
// An item belongs to the workspace whose session offered it; `provider` is
// the title its id begins with; `size` and `mtime` (nanoseconds) are those of
// the file it was read from, when it was.
//
// add_documents writes the indexes itself rather than through triggers: a
// statement that fires triggers runs in a savepoint, and the full-text module
// writes its pending words out as a new piece of index at every savepoint's
// end, so a batch made a piece per document and then merged them all (two
// thirds of the fill's work). Written directly, a batch is one piece.
//
// The module would merge pieces inside the batch that completes a level, so
// one batch of changed files paid for merging older, larger pieces; it is told
// not to, and merge_step() does that work in bounded steps instead. A level
// is merged at 8 pieces rather than 4, which writes each text fewer times
// (a third less merging) and stays below the 16 at which the module would
// merge inside a batch anyway.
constexpr const char* kSchema = R"sql(
CREATE TABLE items(
  rowid INTEGER PRIMARY KEY,
  workspace TEXT NOT NULL,
  provider TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  size INTEGER,
  mtime INTEGER,
  UNIQUE(workspace, id));
CREATE INDEX items_by_provider ON items(workspace, provider);
CREATE TABLE contents(rowid INTEGER PRIMARY KEY, content TEXT NOT NULL);
CREATE VIRTUAL TABLE names_fts USING fts5(
  scope, name, description,
  content='', prefix='1 2 3', columnsize=0, tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE text_fts USING fts5(
  text,
  content='', detail=none, columnsize=0, tokenize='unicode61 remove_diacritics 2');
INSERT INTO names_fts(names_fts, rank) VALUES('automerge', 0);
INSERT INTO text_fts(text_fts, rank) VALUES('automerge', 0);
INSERT INTO names_fts(names_fts, rank) VALUES('usermerge', 8);
INSERT INTO text_fts(text_fts, rank) VALUES('usermerge', 8);
)sql";

constexpr const char* kFind =
    "SELECT i.rowid, i.name, i.description, c.content, i.size, i.mtime FROM items i "
    "JOIN contents c ON c.rowid = i.rowid WHERE i.workspace = ?1 AND i.id = ?2";
constexpr const char* kInsert =
    "INSERT INTO items(workspace, provider, id, name, description, size, mtime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kUpdate = "UPDATE items SET name = ?2, description = ?3, size = ?4, mtime = ?5 WHERE rowid = ?1";
constexpr const char* kStampUpdate = "UPDATE items SET size = ?2, mtime = ?3 WHERE rowid = ?1";
constexpr const char* kContentInsert = "INSERT INTO contents(rowid, content) VALUES (?1, ?2)";
constexpr const char* kContentUpdate = "UPDATE contents SET content = ?2 WHERE rowid = ?1";
constexpr const char* kItemDelete = "DELETE FROM items WHERE rowid = ?1";
constexpr const char* kContentDelete = "DELETE FROM contents WHERE rowid = ?1";
constexpr const char* kNamesInsert =
    "INSERT INTO names_fts(rowid, scope, name, description) VALUES (?1, ?2, ?3, ?4)";
// The index holds no text, so taking words out needs the text they came from.
constexpr const char* kNamesDelete =
    "INSERT INTO names_fts(names_fts, rowid, scope, name, description) VALUES ('delete', ?1, ?2, ?3, ?4)";
constexpr const char* kTextInsert = "INSERT INTO text_fts(rowid, text) VALUES (?1, ?2)";
constexpr const char* kTextDelete = "INSERT INTO text_fts(text_fts, rowid, text) VALUES ('delete', ?1, ?2)";

// A positive page count merges only a level of several pieces, or goes on
// with a merge begun, so the steps end when each level holds few pieces.
constexpr const char* kNamesMerge = "INSERT INTO names_fts(names_fts, rank) VALUES ('merge', ?1)";
constexpr const char* kTextMerge = "INSERT INTO text_fts(text_fts, rank) VALUES ('merge', ?1)";

constexpr const char* kGet =
    "SELECT i.name, i.description, c.content, i.size, i.mtime FROM items i "
    "JOIN contents c ON c.rowid = i.rowid WHERE i.workspace = ?1 AND i.id = ?2";
constexpr const char* kItemsOf = "SELECT id, size, mtime FROM items WHERE workspace = ?1 AND provider = ?2";

// One pass of a search: the full-text matches (?1) among the items of the
// workspace (?2) and providers (?3: titles between unit separators), names
// equal to the lower-cased text (?4), alone or with an extension, first; then
// names that begin with it; then the rest; shorter paths first. The
// full-text table leads (CROSS JOIN): the other order would test every item
// of the workspace against the match.
#define TAVREL_SEARCH_PASS(fts)                                                                                    \
  "SELECT i.rowid, i.id, i.name, i.description FROM " fts " CROSS JOIN items i ON i.rowid = " fts ".rowid "       \
  "WHERE " fts " MATCH ?1 AND i.workspace = ?2 AND instr(?3, char(31) || i.provider || char(31)) > 0 "             \
  "ORDER BY CASE WHEN lower(i.name) = ?4 THEN 0 "                                                                 \
  "WHEN substr(lower(i.name), 1, length(?4) + 1) = ?4 || '.' AND instr(substr(i.name, length(?4) + 2), '.') = 0 " \
  "THEN 0 WHEN substr(lower(i.name), 1, length(?4)) = ?4 THEN 1 ELSE 2 END, length(i.description), i.rowid DESC " \
  "LIMIT ?5"
constexpr const char* kSearchNames = TAVREL_SEARCH_PASS("names_fts");
constexpr const char* kSearchText = TAVREL_SEARCH_PASS("text_fts");
#undef TAVREL_SEARCH_PASS

// The file cannot be read as an index of this layout: it is made anew.
class Unreadable : public ContextIndexError {
 public:
  using ContextIndexError::ContextIndexError;
};

// The file cannot be opened at all (`error` is errno).
class Unopenable : public ContextIndexError {
 public:
  Unopenable(const std::string& what, int error) : ContextIndexError(what), error(error) {}
  int error;
};

// The file holds an index of another layout: it is another version's.
class OtherLayout : public ContextIndexError {
 public:
  using ContextIndexError::ContextIndexError;
};

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw Unreadable(text);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw ContextIndexBusy(text);
  throw ContextIndexError(text);
}

void check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db, rc, what);
}

void exec(sqlite3* db, const char* sql, std::string_view what) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), what); }

std::string column_text(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

std::optional<ContextIndex::Stamp> column_stamp(sqlite3_stmt* s, int size_column) {
  if (sqlite3_column_type(s, size_column) == SQLITE_NULL) return std::nullopt;
  return ContextIndex::Stamp{sqlite3_column_int64(s, size_column), sqlite3_column_int64(s, size_column + 1)};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The provider title an item id begins with.
std::string_view provider_of(std::string_view id) { return id.substr(0, id.find('-')); }

}  // namespace

std::string default_context_index_path() {
  return (std::filesystem::path(getServerFolderPath()) / kFileName).string();
}

// A prepared statement, reset and unbound after every use so that it holds
// no read transaction open between calls.
struct ContextIndex::Statement {
  Statement(sqlite3* db, const char* sql) : db(db) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // A table missing or different in a file of this layout's number: damaged.
    if (rc == SQLITE_ERROR) throw Unreadable(std::string("unexpected tables: ") + sqlite3_errmsg(db));
    check(db, rc, "preparing a statement");
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // `text` must outlive the statement's use (SQLite does not copy it).
  void bind(int index, std::string_view text) {
    check(db, sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC), "binding");
  }
  void bind(int index, std::int64_t value) { check(db, sqlite3_bind_int64(stmt, index, value), "binding"); }
  // Two columns: size, then modification time; NULL for none.
  void bind(int index, const std::optional<Stamp>& stamp) {
    if (stamp) {
      bind(index, stamp->size);
      bind(index + 1, stamp->mtime_ns);
    } else {
      check(db, sqlite3_bind_null(stmt, index), "binding");
      check(db, sqlite3_bind_null(stmt, index + 1), "binding");
    }
  }
  // True while there is a row.
  bool step(std::string_view what) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    check(db, rc, what);
    return false;
  }
  void reset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  struct ResetOnExit {
    ~ResetOnExit() { statement.reset(); }
    Statement& statement;
  };

  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

ContextIndex::ContextIndex(std::string path)
    : path_(std::move(path)), clock_([] { return std::chrono::steady_clock::now(); }) {
  ensure_open();
}

ContextIndex::~ContextIndex() { close(); }

void ContextIndex::close() {
  for (auto* statement : {&find_, &insert_, &update_, &stamp_update_, &content_insert_, &content_update_, &item_delete_,
                          &content_delete_, &names_insert_, &names_delete_, &text_insert_, &text_delete_,
                          &names_merge_, &text_merge_, &get_, &items_of_, &search_names_, &search_text_})
    statement->reset();
  if (tokenizer_) tokenizer_api_->xDelete(tokenizer_);
  tokenizer_ = nullptr;
  tokenizer_api_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool ContextIndex::ensure_open() {
  if (db_) return true;
  try {
    try {
      open();
    } catch (const Unreadable& e) {
      recreate(e.what());
    } catch (const Unopenable& e) {
      // A cache of this layout's name: what stands in its way is replaced
      // when the folder lets us, except a folder holding anything.
      struct stat st {};
      const bool folder = ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      const bool removed = folder ? ::rmdir(path_.c_str()) == 0
                                  : (e.error == EACCES || e.error == EPERM) && ::unlink(path_.c_str()) == 0;
      if (!removed) throw;
      logger().warning("The context index " + path_ + " could not be opened (" + e.what() + "); making a new one");
      open();
    }
    return true;
  } catch (const OtherLayout& e) {
    logger().warning("The context index " + path_ + " holds " + e.what() + ", another version's; it is left alone");
  } catch (const std::exception& e) {
    logger().warning("The context index is not available: " + std::string(e.what()) +
                     "; it is tried again when a session starts");
  }
  close();
  return false;
}

void ContextIndex::reopen_if_replaced() {
  if (!db_) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return;
  logger().warning("The context index " + path_ + " was made anew by another process; reopening it");
  close();
  open();
}

void ContextIndex::open() {
  // Made by us first, so that SQLite (and its -wal and -shm files, which take
  // the database's mode) never make it readable for others.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    throw Unopenable("Cannot open the context index " + path_ + ": " + std::strerror(error), error);
  }
  ::fchmod(fd, 0600);
  ::close(fd);

  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    throw ContextIndexError("Cannot open the context index " + path_ + ": " + text);
  }
  try {
    auto read_int = [&](const char* sql) {
      Statement s(db_, sql);
      return s.step("reading the layout") ? sqlite3_column_int(s.stmt, 0) : 0;
    };
    // Before anything is set: a file of another layout stays as it is.
    if (const int version = read_int("PRAGMA user_version"); version != 0 && version != kContextIndexLayout)
      throw OtherLayout("layout " + std::to_string(version));
    // No busy timeout: every call runs on the server's event loop, which
    // must never wait for another process's lock. A call that finds one
    // throws ContextIndexBusy and is tried again later.
    //
    // Taken only by a file not yet written, so before WAL is set up. Pages of
    // 16 KiB hold a small file's text without overflow pages and are written
    // in fewer calls: against 4 KiB, a fill took a fifth to a third less time
    // and the file a third less room.
    exec(db_, "PRAGMA page_size=16384", "setting the page size");
    exec(db_, "PRAGMA journal_mode=WAL", "switching to WAL");
    // In WAL mode a commit without a sync can be lost in a power cut, never
    // torn; the file is a cache.
    exec(db_, "PRAGMA synchronous=NORMAL", "setting synchronous");
    // Debian's SQLite zeroes every page it frees; merging the full-text index
    // frees many (a third of the longest fill transaction here). The file is
    // the user's alone and holds the same text in its live pages.
    exec(db_, "PRAGMA secure_delete=OFF", "setting secure_delete");
    {
      // Taken before the layout is read: if another process replaces the
      // file after this, the next call sees a different file and reopens.
      struct stat st {};
      if (::stat(path_.c_str(), &st) != 0)
        throw ContextIndexError("Cannot open the context index " + path_ + ": " + std::strerror(errno));
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }

    if (read_int("PRAGMA user_version") != kContextIndexLayout) {
      // Another process may be making the tables at the same moment.
      exec(db_, "BEGIN IMMEDIATE", "locking for the layout");
      try {
        const int version = read_int("PRAGMA user_version");
        const int objects = read_int("SELECT count(*) FROM sqlite_master");
        if (version != kContextIndexLayout) {
          if (version != 0) throw OtherLayout("layout " + std::to_string(version));
          if (objects != 0) throw Unreadable("tables without a layout number");
          exec(db_, kSchema, "creating the tables");
          exec(db_, ("PRAGMA user_version=" + std::to_string(kContextIndexLayout)).c_str(), "setting the layout");
        }
        exec(db_, "COMMIT", "committing the layout");
      } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    find_ = std::make_unique<Statement>(db_, kFind);
    insert_ = std::make_unique<Statement>(db_, kInsert);
    update_ = std::make_unique<Statement>(db_, kUpdate);
    stamp_update_ = std::make_unique<Statement>(db_, kStampUpdate);
    content_insert_ = std::make_unique<Statement>(db_, kContentInsert);
    content_update_ = std::make_unique<Statement>(db_, kContentUpdate);
    item_delete_ = std::make_unique<Statement>(db_, kItemDelete);
    content_delete_ = std::make_unique<Statement>(db_, kContentDelete);
    names_insert_ = std::make_unique<Statement>(db_, kNamesInsert);
    names_delete_ = std::make_unique<Statement>(db_, kNamesDelete);
    text_insert_ = std::make_unique<Statement>(db_, kTextInsert);
    text_delete_ = std::make_unique<Statement>(db_, kTextDelete);
    names_merge_ = std::make_unique<Statement>(db_, kNamesMerge);
    text_merge_ = std::make_unique<Statement>(db_, kTextMerge);
    get_ = std::make_unique<Statement>(db_, kGet);
    items_of_ = std::make_unique<Statement>(db_, kItemsOf);
    search_names_ = std::make_unique<Statement>(db_, kSearchNames);
    search_text_ = std::make_unique<Statement>(db_, kSearchText);
    open_tokenizer();
  } catch (...) {
    close();
    throw;
  }
}

void ContextIndex::open_tokenizer() {
  fts5_api* api = nullptr;
  {
    Statement s(db_, "SELECT fts5(?1)");
    check(db_, sqlite3_bind_pointer(s.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr), "binding");
    s.step("finding the full-text module");
  }
  void* context = nullptr;
  auto found = std::make_unique<fts5_tokenizer>();
  if (!api) throw ContextIndexError("SQLite has no full-text module");
  check(db_, api->xFindTokenizer(api, "unicode61", &context, found.get()), "finding the tokenizer");
  // As the tables' tokenize= option says.
  const char* arguments[] = {"remove_diacritics", "2"};
  check(db_, found->xCreate(context, arguments, 2, &tokenizer_), "making the tokenizer");
  tokenizer_api_ = std::move(found);
}

void ContextIndex::recreate(const std::string& reason) {
  logger().warning("The context index " + path_ + " could not be read (" + reason + "); making a new one");
  close();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  try {
    open();
  } catch (const Unreadable& e) {
    throw ContextIndexError("Cannot make the context index " + path_ + " anew: " + e.what());
  }
}

template <class Operation>
auto ContextIndex::recovering(Operation&& operation) {
  if (!db_) throw ContextIndexError("The context index " + path_ + " is not open");
  try {
    reopen_if_replaced();
    return operation();
  } catch (const Unreadable& e) {
    recreate(e.what());
    return operation();
  }
}

template <class Body>
void ContextIndex::in_transaction(const char* what, Body&& body) {
  // Fails at once (ContextIndexBusy) while another process writes.
  exec(db_, "BEGIN IMMEDIATE", what);
  try {
    body();
    exec(db_, "COMMIT", what);
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

namespace {

// The word that stands for a workspace in the full-text indexes: letters
// and digits only, so that it is one token, and unlike any word of a text.
// A hash (FNV-1a) may collide; searches still compare the workspace itself.
std::string scope_word(std::string_view workspace) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : workspace) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string word = "zzws";
  for (int shift = 60; shift >= 0; shift -= 4) word += kDigits[(hash >> shift) & 0xf];
  return word;
}

// The path as the names' index takes it: inside the workspace when it is in it.
std::string_view inner_path(std::string_view workspace, std::string_view description) {
  if (workspace.empty() || description.size() <= workspace.size() || description.substr(0, workspace.size()) != workspace)
    return description;
  std::string_view rest = description.substr(workspace.size());
  if (workspace.back() != '/' && rest.front() != '/') return description;
  return rest;
}

// The one text of the contents' index.
std::string whole_text(std::string_view workspace, std::string_view name, std::string_view description,
                       std::string_view content) {
  const std::string scope = scope_word(workspace);
  std::string text;
  text.reserve(scope.size() + name.size() + description.size() + content.size() + 3);
  text.append(scope).append(1, ' ').append(name).append(1, ' ').append(inner_path(workspace, description));
  text.append(1, ' ').append(content);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void ContextIndex::add_document(std::string_view workspace, const Document& d) {
  std::optional<std::int64_t> row;
  std::string old_name, old_description, old_content;
  std::optional<Stamp> old_stamp;
  {
    Statement::ResetOnExit reset{*find_};
    find_->bind(1, workspace);
    find_->bind(2, d.id);
    if (find_->step("reading a document")) {
      row = sqlite3_column_int64(find_->stmt, 0);
      old_name = column_text(find_->stmt, 1);
      old_description = column_text(find_->stmt, 2);
      old_content = column_text(find_->stmt, 3);
      old_stamp = column_stamp(find_->stmt, 4);
    }
  }
  const bool names_changed = !row || old_name != d.name || old_description != d.description;
  const bool content_changed = !row || old_content != d.content;
  const std::string scope = scope_word(workspace);
  auto run = [](Statement& statement, std::int64_t rowid, auto... values) {
    Statement::ResetOnExit reset{statement};
    statement.bind(1, rowid);
    int index = 2;
    ((statement.bind(index, values), index += std::is_same_v<decltype(values), std::optional<Stamp>> ? 2 : 1), ...);
    statement.step("adding a document");
  };
  // An unchanged document (the usual session start) costs no index work.
  if (!names_changed && !content_changed) {
    if (old_stamp != d.stamp) run(*stamp_update_, *row, d.stamp);
    return;
  }
  if (row) {
    if (names_changed)
      run(*names_delete_, *row, std::string_view(scope), std::string_view(old_name),
          inner_path(workspace, old_description));
    run(*text_delete_, *row, std::string_view(whole_text(workspace, old_name, old_description, old_content)));
    run(*update_, *row, std::string_view(d.name), std::string_view(d.description), d.stamp);
    if (content_changed) run(*content_update_, *row, std::string_view(d.content));
  } else {
    {
      Statement::ResetOnExit reset{*insert_};
      insert_->bind(1, workspace);
      insert_->bind(2, provider_of(d.id));
      insert_->bind(3, d.id);
      insert_->bind(4, d.name);
      insert_->bind(5, d.description);
      insert_->bind(6, d.stamp);
      insert_->step("adding a document");
    }
    row = sqlite3_last_insert_rowid(db_);
    run(*content_insert_, *row, std::string_view(d.content));
  }
  if (names_changed)
    run(*names_insert_, *row, std::string_view(scope), std::string_view(d.name), inner_path(workspace, d.description));
  run(*text_insert_, *row, std::string_view(whole_text(workspace, d.name, d.description, d.content)));
}

void ContextIndex::remove_document(std::string_view workspace, std::string_view id) {
  std::int64_t row = 0;
  std::string name, description, content;
  {
    Statement::ResetOnExit reset{*find_};
    find_->bind(1, workspace);
    find_->bind(2, id);
    if (!find_->step("reading a document")) return;
    row = sqlite3_column_int64(find_->stmt, 0);
    name = column_text(find_->stmt, 1);
    description = column_text(find_->stmt, 2);
    content = column_text(find_->stmt, 3);
  }
  auto run = [](Statement& statement, std::int64_t rowid, auto... texts) {
    Statement::ResetOnExit reset{statement};
    statement.bind(1, rowid);
    int index = 2;
    (statement.bind(index++, texts), ...);
    statement.step("removing a document");
  };
  run(*names_delete_, row, std::string_view(scope_word(workspace)), std::string_view(name),
      inner_path(workspace, description));
  run(*text_delete_, row, std::string_view(whole_text(workspace, name, description, content)));
  run(*item_delete_, row);
  run(*content_delete_, row);
}

void ContextIndex::add_documents(std::string_view workspace, const std::vector<Document>& documents) {
  if (documents.empty()) return;
  recovering([&] {
    in_transaction("adding documents", [&] {
      for (const Document& d : documents) add_document(workspace, d);
    });
  });
}

void ContextIndex::remove_documents(std::string_view workspace, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  recovering([&] {
    in_transaction("removing documents", [&] {
      for (const std::string& id : ids) remove_document(workspace, id);
    });
  });
}

std::unordered_map<std::string, std::optional<ContextIndex::Stamp>> ContextIndex::items_of(
    std::string_view workspace, std::string_view provider) {
  return recovering([&] {
    std::unordered_map<std::string, std::optional<Stamp>> out;
    Statement::ResetOnExit reset{*items_of_};
    items_of_->bind(1, workspace);
    items_of_->bind(2, provider);
    while (items_of_->step("listing documents")) out.emplace(column_text(items_of_->stmt, 0), column_stamp(items_of_->stmt, 1));
    return out;
  });
}

bool ContextIndex::merge_step(int pages) {
  return recovering([&] {
    // One table per step, which halves the longest step.
    for (Statement* statement : {names_merge_.get(), text_merge_.get()}) {
      Statement::ResetOnExit reset{*statement};
      statement->bind(1, static_cast<std::int64_t>(std::max(pages, 1)));
      const auto before = sqlite3_total_changes64(db_);
      statement->step("merging the index");
      // The module's own bookkeeping is one change; a merge writes more.
      if (sqlite3_total_changes64(db_) - before >= 2) return true;
    }
    return false;
  });
}

std::optional<ContextIndex::Document> ContextIndex::get_document(std::string_view workspace, std::string_view id) {
  return recovering([&]() -> std::optional<Document> {
    Statement::ResetOnExit reset{*get_};
    get_->bind(1, workspace);
    get_->bind(2, id);
    if (!get_->step("reading a document")) return std::nullopt;
    return Document{std::string(id), column_text(get_->stmt, 0), column_text(get_->stmt, 1),
                    column_text(get_->stmt, 2), column_stamp(get_->stmt, 3)};
  });
}

int ContextIndex::on_progress(void* self) {
  auto* index = static_cast<ContextIndex*>(self);
  return index->clock_() >= index->deadline_ ? 1 : 0;
}

ContextIndex::SearchResult ContextIndex::search(std::string_view text, std::size_t limit, const Scope& scope,
                                                std::chrono::microseconds budget) {
  const std::string expression = match_expression(text);
  if (expression.empty() || limit == 0 || scope.providers.empty()) return {};
  return recovering([&] {
    SearchResult result;
    deadline_ = clock_() + budget;
    // Checked every few hundred instructions of a statement; a statement
    // stopped by it ends with SQLITE_INTERRUPT.
    sqlite3_progress_handler(db_, 200, &ContextIndex::on_progress, this);
    struct ProgressOff {
      ~ProgressOff() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
      sqlite3* db;
    } progress_off{db_};

    std::string providers(1, '\x1f');
    for (const std::string& title : scope.providers) {
      for (char c : title)
        if (c != '\x1f') providers += c;
      providers += '\x1f';
    }
    std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
    std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
    const std::string whole = ascii_lower(text.substr(first, last - first + 1));

    // Matches in names first, then in paths, then anywhere.
    const std::string scope_match = "\"" + scope_word(scope.workspace) + "\"";
    const std::string in_names = "{scope} : " + scope_match + " AND {name} : (" + expression + ")";
    const std::string in_paths = "{scope} : " + scope_match + " AND {description} : (" + expression + ")";
    std::string anywhere = text_match_expression(text, scope_word(scope.workspace));
    if (!anywhere.empty()) anywhere = scope_match + " " + anywhere;
    const std::pair<Statement*, const std::string*> passes[] = {
        {search_names_.get(), &in_names}, {search_names_.get(), &in_paths}, {search_text_.get(), &anywhere}};
    std::vector<std::int64_t> rows;
    for (const auto& [statement, match] : passes) {
      if (result.hits.size() >= limit) break;
      if (match->empty()) continue;
      if (clock_() >= deadline_) {
        result.partial = true;
        break;
      }
      Statement::ResetOnExit reset{*statement};
      statement->bind(1, *match);
      statement->bind(2, scope.workspace);
      statement->bind(3, providers);
      statement->bind(4, whole);
      statement->bind(5, static_cast<std::int64_t>(limit + rows.size()));
      const std::size_t before = rows.size();
      while (result.hits.size() < limit) {
        const int rc = sqlite3_step(statement->stmt);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_INTERRUPT) {
          result.partial = true;
          break;
        }
        if (rc != SQLITE_ROW) fail(db_, rc, "searching");
        const std::int64_t row = sqlite3_column_int64(statement->stmt, 0);
        if (std::find(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before), row) !=
            rows.begin() + static_cast<std::ptrdiff_t>(before))
          continue;
        rows.push_back(row);
        result.hits.push_back({column_text(statement->stmt, 1), column_text(statement->stmt, 2),
                               column_text(statement->stmt, 3)});
      }
      if (result.partial) break;
    }
    return result;
  });
}

std::string ContextIndex::text_match_expression(std::string_view text, std::string_view scope_word) {
  if (!db_) throw ContextIndexError("The context index " + path_ + " is not open");
  struct Tokens {
    std::vector<std::string> words;
    static int add(void* self, int, const char* token, int size, int, int) {
      static_cast<Tokens*>(self)->words.emplace_back(token, static_cast<std::size_t>(size));
      return SQLITE_OK;
    }
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i == start) break;
    Tokens tokens;
    check(db_,
          tokenizer_api_->xTokenize(tokenizer_, &tokens, FTS5_TOKENIZE_QUERY, text.data() + start,
                                    static_cast<int>(i - start), &Tokens::add),
          "splitting the query");
    for (std::size_t t = 0; t < tokens.words.size(); ++t) {
      const std::string& word = tokens.words[t];
      if (!out.empty()) out += ' ';
      out += '"';
      for (char c : word) {
        if (c == '"') out += '"';
        if (c != '\0') out += c;
      }
      out += '"';
      // Without prefix indexes a one-letter prefix reads the lists of every
      // word with that letter (milliseconds); names and paths still match it.
      const auto letters = std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; });
      if (t + 1 == tokens.words.size() && letters >= 2 && !scope_word.starts_with(word)) out += '*';
    }
  }
  return out;
}

std::string ContextIndex::match_expression(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    if (!out.empty()) out += ' ';
    // A quoted string is a phrase of plain words to FTS5, whatever it holds
    // (operators, column names, parentheses); a quote inside is doubled.
    out += '"';
    for (; i < text.size() && !is_space(text[i]); ++i) {
      if (text[i] == '"') out += '"';
      if (text[i] != '\0') out += text[i];
    }
    out += "\"*";
  }
  return out;
}

}  // namespace tavrel
