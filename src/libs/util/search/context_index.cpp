#include "libs/util/search/context_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "libs/util/logging.h"
#include "libs/util/paths.h"

namespace tavrel {

namespace {

constexpr std::string_view kFileName = "context_index.sqlite3";
// Raised whenever the tables change; a file of another layout is made anew.
constexpr int kLayoutVersion = 7;
// Another server process may be writing its batch; batches are short.
constexpr int kBusyTimeoutMs = 5000;

// The items, and two full-text indexes over them that store no text of their
// own. Names and paths are short and searched as the user types them
// (phrases, one-letter prefixes), so they get positions and prefix indexes.
// The contents are nine tenths of the text: their index keeps only which
// items hold a word (detail=none, no prefix indexes), which halves the cost
// of filling it; it takes name, path and content as one text so that a query
// whose words fall in different fields still matches. Neither keeps the
// sizes of its columns, which only ranking by relevance reads: hits come
// newest first, and the sizes cost a row per document and table.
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
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  content TEXT NOT NULL);
CREATE VIRTUAL TABLE names_fts USING fts5(
  name, description,
  content='items', content_rowid='rowid', prefix='1 2 3', columnsize=0,
  tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE text_fts USING fts5(
  text,
  content='', detail=none, columnsize=0, tokenize='unicode61 remove_diacritics 2');
INSERT INTO names_fts(names_fts, rank) VALUES('automerge', 0);
INSERT INTO text_fts(text_fts, rank) VALUES('automerge', 0);
INSERT INTO names_fts(names_fts, rank) VALUES('usermerge', 8);
INSERT INTO text_fts(text_fts, rank) VALUES('usermerge', 8);
)sql";

constexpr const char* kFind = "SELECT rowid, name, description, content FROM items WHERE id = ?1";
constexpr const char* kInsert = "INSERT INTO items(id, name, description, content) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpdate = "UPDATE items SET name = ?2, description = ?3, content = ?4 WHERE rowid = ?1";
constexpr const char* kNamesInsert = "INSERT INTO names_fts(rowid, name, description) VALUES (?1, ?2, ?3)";
// The index holds no text, so taking words out needs the text they came from.
constexpr const char* kNamesDelete =
    "INSERT INTO names_fts(names_fts, rowid, name, description) VALUES ('delete', ?1, ?2, ?3)";
constexpr const char* kTextInsert = "INSERT INTO text_fts(rowid, text) VALUES (?1, ?2)";
constexpr const char* kTextDelete = "INSERT INTO text_fts(text_fts, rowid, text) VALUES ('delete', ?1, ?2)";

// A positive page count merges only a level of several pieces, or goes on
// with a merge begun, so the steps end when each level holds few pieces.
constexpr const char* kNamesMerge = "INSERT INTO names_fts(names_fts, rank) VALUES ('merge', ?1)";
constexpr const char* kTextMerge = "INSERT INTO text_fts(text_fts, rank) VALUES ('merge', ?1)";

constexpr const char* kGet = "SELECT name, description, content FROM items WHERE id = ?1";

// Newest first, which the index walks lazily: the cost is that of the rows
// returned, not of every row that matches (ranking all matches of a short
// prefix costs tens of milliseconds on ten thousand files).
constexpr const char* kSearchNames =
    "SELECT rowid FROM names_fts WHERE names_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
constexpr const char* kSearchText = "SELECT rowid FROM text_fts WHERE text_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
constexpr const char* kHit = "SELECT id, name, description FROM items WHERE rowid = ?1";

// The file cannot be read as an index of this layout: it is made anew.
class Unreadable : public ContextIndexError {
 public:
  using ContextIndexError::ContextIndexError;
};

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw Unreadable(text);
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string default_context_index_path() {
  return (std::filesystem::path(getServerFolderPath()) / kFileName).string();
}

// A prepared statement, reset and unbound after every use so that it holds
// no read transaction open between calls.
struct ContextIndex::Statement {
  Statement(sqlite3* db, const char* sql) : db(db) {
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // A table missing or different: the file holds another layout.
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

ContextIndex::ContextIndex(std::string path) : path_(std::move(path)) {
  try {
    open();
  } catch (const Unreadable& e) {
    recreate(e.what());
  }
}

ContextIndex::~ContextIndex() { close(); }

void ContextIndex::close() {
  for (auto* statement : {&find_, &insert_, &update_, &names_insert_, &names_delete_, &text_insert_, &text_delete_,
                          &names_merge_, &text_merge_})
    statement->reset();
  get_.reset();
  search_names_.reset();
  search_text_.reset();
  hit_.reset();
  if (tokenizer_) tokenizer_api_->xDelete(tokenizer_);
  tokenizer_ = nullptr;
  tokenizer_api_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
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
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw ContextIndexError("Cannot open the context index " + path_ + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);

  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    throw ContextIndexError("Cannot open the context index " + path_ + ": " + text);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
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

    auto read_int = [&](const char* sql) {
      Statement s(db_, sql);
      return s.step("reading the layout") ? sqlite3_column_int(s.stmt, 0) : 0;
    };
    if (read_int("PRAGMA user_version") != kLayoutVersion) {
      // Another process may be making the tables at the same moment.
      exec(db_, "BEGIN IMMEDIATE", "locking for the layout");
      try {
        const int version = read_int("PRAGMA user_version");
        const int objects = read_int("SELECT count(*) FROM sqlite_master");
        if (version != kLayoutVersion) {
          if (version != 0 || objects != 0)
            throw Unreadable("layout " + std::to_string(version) + ", expected " + std::to_string(kLayoutVersion));
          exec(db_, kSchema, "creating the tables");
          exec(db_, ("PRAGMA user_version=" + std::to_string(kLayoutVersion)).c_str(), "setting the layout");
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
    names_insert_ = std::make_unique<Statement>(db_, kNamesInsert);
    names_delete_ = std::make_unique<Statement>(db_, kNamesDelete);
    text_insert_ = std::make_unique<Statement>(db_, kTextInsert);
    text_delete_ = std::make_unique<Statement>(db_, kTextDelete);
    names_merge_ = std::make_unique<Statement>(db_, kNamesMerge);
    text_merge_ = std::make_unique<Statement>(db_, kTextMerge);
    get_ = std::make_unique<Statement>(db_, kGet);
    search_names_ = std::make_unique<Statement>(db_, kSearchNames);
    search_text_ = std::make_unique<Statement>(db_, kSearchText);
    hit_ = std::make_unique<Statement>(db_, kHit);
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
  try {
    if (!db_)
      open();
    else
      reopen_if_replaced();
    return operation();
  } catch (const Unreadable& e) {
    recreate(e.what());
    return operation();
  }
}

namespace {

// The one text of the contents' index.
std::string whole_text(std::string_view name, std::string_view description, std::string_view content) {
  std::string text;
  text.reserve(name.size() + description.size() + content.size() + 2);
  text.append(name).append(1, ' ').append(description).append(1, ' ').append(content);
  return text;
}

}  // namespace

void ContextIndex::add_document(const Document& d) {
  std::optional<std::int64_t> row;
  std::string old_name, old_description, old_content;
  {
    Statement::ResetOnExit reset{*find_};
    find_->bind(1, d.id);
    if (find_->step("reading a document")) {
      row = sqlite3_column_int64(find_->stmt, 0);
      old_name = column_text(find_->stmt, 1);
      old_description = column_text(find_->stmt, 2);
      old_content = column_text(find_->stmt, 3);
    }
  }
  const bool names_changed = !row || old_name != d.name || old_description != d.description;
  // An unchanged document (the usual session start) costs no index work.
  if (!names_changed && old_content == d.content) return;

  auto run = [](Statement& statement, std::int64_t rowid, auto... texts) {
    Statement::ResetOnExit reset{statement};
    statement.bind(1, rowid);
    int index = 2;
    (statement.bind(index++, texts), ...);
    statement.step("adding a document");
  };
  if (row) {
    if (names_changed) run(*names_delete_, *row, std::string_view(old_name), std::string_view(old_description));
    run(*text_delete_, *row, std::string_view(whole_text(old_name, old_description, old_content)));
    run(*update_, *row, std::string_view(d.name), std::string_view(d.description), std::string_view(d.content));
  } else {
    Statement::ResetOnExit reset{*insert_};
    insert_->bind(1, d.id);
    insert_->bind(2, d.name);
    insert_->bind(3, d.description);
    insert_->bind(4, d.content);
    insert_->step("adding a document");
    row = sqlite3_last_insert_rowid(db_);
  }
  if (names_changed) run(*names_insert_, *row, std::string_view(d.name), std::string_view(d.description));
  run(*text_insert_, *row, std::string_view(whole_text(d.name, d.description, d.content)));
}

void ContextIndex::add_documents(const std::vector<Document>& documents) {
  if (documents.empty()) return;
  recovering([&] {
    exec(db_, "BEGIN IMMEDIATE", "starting a batch");
    try {
      for (const Document& d : documents) add_document(d);
      exec(db_, "COMMIT", "committing a batch");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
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

std::optional<ContextIndex::Document> ContextIndex::get_document(std::string_view id) {
  return recovering([&]() -> std::optional<Document> {
    Statement::ResetOnExit reset{*get_};
    get_->bind(1, id);
    if (!get_->step("reading a document")) return std::nullopt;
    return Document{std::string(id), column_text(get_->stmt, 0), column_text(get_->stmt, 1),
                    column_text(get_->stmt, 2)};
  });
}

std::vector<ContextIndex::Hit> ContextIndex::search(std::string_view text, std::size_t limit) {
  const std::string expression = match_expression(text);
  if (expression.empty() || limit == 0) return {};
  return recovering([&] {
    // Matches in names first, then in paths, then anywhere.
    const std::string in_names = "{name} : (" + expression + ")";
    const std::string in_paths = "{description} : (" + expression + ")";
    const std::string anywhere = text_match_expression(text);
    const std::pair<Statement*, const std::string*> passes[] = {
        {search_names_.get(), &in_names}, {search_names_.get(), &in_paths}, {search_text_.get(), &anywhere}};
    std::vector<std::int64_t> rows;
    for (const auto& [statement, match] : passes) {
      if (rows.size() >= limit) break;
      if (match->empty()) continue;
      Statement::ResetOnExit reset{*statement};
      statement->bind(1, *match);
      statement->bind(2, static_cast<std::int64_t>(limit + rows.size()));
      const std::size_t before = rows.size();
      while (rows.size() < limit && statement->step("searching")) {
        const std::int64_t row = sqlite3_column_int64(statement->stmt, 0);
        if (std::find(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before), row) ==
            rows.begin() + static_cast<std::ptrdiff_t>(before))
          rows.push_back(row);
      }
    }
    std::vector<Hit> hits;
    hits.reserve(rows.size());
    for (std::int64_t row : rows) {
      Statement::ResetOnExit reset{*hit_};
      hit_->bind(1, row);
      if (hit_->step("reading a hit"))
        hits.push_back({column_text(hit_->stmt, 0), column_text(hit_->stmt, 1), column_text(hit_->stmt, 2)});
    }
    return hits;
  });
}

std::string ContextIndex::text_match_expression(std::string_view text) {
  if (!db_) open();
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
      if (t + 1 == tokens.words.size() && letters >= 2) out += '*';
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
