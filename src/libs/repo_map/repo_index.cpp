/*
 * Keeps each workspace's files, definitions and reference counts in SQLite. The constructor opens
 * the database, and when it turns out damaged or of another layout, deletes it and tries once
 * more. After that files() gives what a refresh compares against, apply() writes the changes in
 * one transaction, and load() reads all the symbols back. SQLite's result codes pass through
 * check_rc(), which turns failures into exceptions, while small owning classes finalize statements
 * and roll back unfinished transactions on the way out.
 */
#include "libs/repo_map/repo_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "libs/util/logging.h"
#include "libs/util/paths.h"

namespace tavrel::repo_map {

namespace {

constexpr std::string_view kIndexFileName = "repo_map.sqlite3";
// Raised whenever the tables change; a file of another layout is made anew.
constexpr int kIndexLayoutVersion = 1;
constexpr int kIndexBusyTimeoutMs = 5000;

// References are kept once per file and name, with a count: the ranking
// needs how often a file names something, not where.
constexpr const char* kIndexSchema = R"sql(
CREATE TABLE workspaces(
  id INTEGER PRIMARY KEY,
  root TEXT NOT NULL UNIQUE);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  workspace INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  hash TEXT NOT NULL,
  language TEXT NOT NULL,
  UNIQUE(workspace, path));
CREATE TABLE definitions(
  file INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  line INTEGER NOT NULL,
  signature TEXT NOT NULL,
  scope TEXT NOT NULL);
CREATE INDEX definitions_by_file ON definitions(file);
CREATE TABLE refs(
  file INTEGER NOT NULL,
  name TEXT NOT NULL,
  count INTEGER NOT NULL);
CREATE INDEX refs_by_file ON refs(file);
)sql";

// Marks the failures that making the file anew can cure. Only the constructor catches it; from a
// later call it reaches the caller as a plain RepoIndexError.
class Unreadable : public RepoIndexError {
 public:
  using RepoIndexError::RepoIndexError;
};

void check_rc(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  const std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // The low byte is the primary code, so an extended one such as SQLITE_CORRUPT_VTAB (267 = 256 +
  // 11) is still seen as SQLITE_CORRUPT (11).
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw Unreadable(text);
  throw RepoIndexError(text);
}

void run_sql(sqlite3* db, const char* sql, std::string_view what) {
  check_rc(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), what);
}

// A statement prepared for one call, finalized at its end.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    // The SQL is fixed, so a general error at this point means that a table or column it names is
    // not there.
    if (rc == SQLITE_ERROR) throw Unreadable(std::string("unexpected tables: ") + sqlite3_errmsg(db));
    check_rc(db, rc, "preparing a statement");
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::string_view text) {
    // SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the statement has
    // been stepped and its bindings cleared.
    check_rc(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC),
             "binding");
    return *this;
  }
  Query& bind(int index, std::int64_t value) {
    check_rc(db_, sqlite3_bind_int64(stmt_, index, value), "binding");
    return *this;
  }
  bool step(std::string_view what) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    check_rc(db_, rc, what);
    return false;
  }
  // Runs a statement that gives no rows, then makes it ready for the next.
  void run(std::string_view what) {
    step(what);
    // A statement has to be reset before it can be bound again, and clearing the bindings drops
    // the pointers to the caller's text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    // The text is asked for before its length, since fetching it may convert the value; NULL
    // becomes an empty string.
    const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return chars ? std::string(chars, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so what is read
  // inside cannot be changed by another writer before the commit.
  explicit Transaction(sqlite3* db) : db_(db) { run_sql(db, "BEGIN IMMEDIATE", "starting a transaction"); }
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    run_sql(db_, "COMMIT", "committing");
    // Cleared only after COMMIT succeeds; when it throws, the destructor still rolls back.
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
};

void remove_index_files(const std::string& path) {
  // The -wal and -shm files belong to the old database and must go with it, or a new file would
  // find another's log beside it. Ones that do not exist are passed over.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace

std::string default_repo_index_path() {
  return (std::filesystem::path(getServerFolderPath()) / kIndexFileName).string();
}

RepoIndex::RepoIndex(std::string path) : path_(std::move(path)) {
  try {
    open();
  } catch (const Unreadable& e) {
    logger().warning("The repository map's index " + path_ + " cannot be read (" + e.what() + "); making it anew");
    remove_index_files(path_);
    // A second failure goes to the caller, so there is no endless round of deleting and opening.
    open();
  }
}

RepoIndex::~RepoIndex() { close(); }

void RepoIndex::close() {
  if (db_) sqlite3_close_v2(db_);
  // Makes a second call harmless: open() closes after a failure and may then be called again.
  db_ = nullptr;
}

void RepoIndex::open() {
  // O_NOFOLLOW refuses a symbolic link in the file's place. Creating the file here, before SQLite
  // sees it, gives it its mode from the start, and the fchmod below brings an existing file to the
  // same mode.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw RepoIndexError("Cannot open the repository map's index " + path_ + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  // SQLite is not asked to create the file, since it exists by now; an empty one counts as a new
  // database. NOMUTEX means that two threads must not use this connection at the same time.
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before close(), because it belongs to the connection, which SQLite may
    // hand out even when opening fails.
    const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    throw RepoIndexError("Cannot open the repository map's index " + path_ + ": " + text);
  }
  try {
    sqlite3_busy_timeout(db_, kIndexBusyTimeoutMs);
    run_sql(db_, "PRAGMA journal_mode=WAL", "switching to WAL");
    run_sql(db_, "PRAGMA synchronous=NORMAL", "setting synchronous");
    auto read_int = [&](const char* sql) {
      Query q(db_, sql);
      return q.step("reading the layout") ? q.integer(0) : 0;
    };
    if (read_int("PRAGMA user_version") != kIndexLayoutVersion) {
      Transaction t(db_);
      // Read again under the write lock: another process may have created the tables since the
      // first look.
      const auto version = read_int("PRAGMA user_version");
      if (version != kIndexLayoutVersion) {
        // Only version 0 with no tables at all is a new file. Version 2, or version 0 with tables
        // in it, is thrown as Unreadable and so leads to a new file.
        if (version != 0 || read_int("SELECT count(*) FROM sqlite_master") != 0)
          throw Unreadable("layout " + std::to_string(version) + ", expected " +
                           std::to_string(kIndexLayoutVersion));
        run_sql(db_, kIndexSchema, "creating the tables");
        // Set in the same transaction as the tables, so a file never carries the version without
        // them.
        run_sql(db_, ("PRAGMA user_version=" + std::to_string(kIndexLayoutVersion)).c_str(), "setting the layout");
      }
      t.commit();
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection has to be closed here.
    close();
    throw;
  }
}

// Gives 0 when the workspace is not known and `create` is false; SQLite numbers these rows from 1,
// so 0 is free to mean none.
std::int64_t RepoIndex::workspace_id(std::string_view root, bool create) {
  {
    Query find(db_, "SELECT id FROM workspaces WHERE root = ?1");
    find.bind(1, root);
    if (find.step("finding the workspace")) return find.integer(0);
  }
  if (!create) return 0;
  Query insert(db_, "INSERT INTO workspaces(root) VALUES (?1)");
  insert.bind(1, root).run("adding the workspace");
  return sqlite3_last_insert_rowid(db_);
}

std::unordered_map<std::string, StoredFile> RepoIndex::files(std::string_view root) {
  std::unordered_map<std::string, StoredFile> out;
  const std::int64_t workspace = workspace_id(root, false);
  if (workspace == 0) return out;
  Query q(db_, "SELECT path, size, mtime_ns, hash FROM files WHERE workspace = ?1");
  q.bind(1, workspace);
  while (q.step("reading the files")) out.emplace(q.text(0), StoredFile{q.integer(1), q.integer(2), q.text(3)});
  return out;
}

void RepoIndex::apply(std::string_view root, const std::vector<ParsedFile>& parsed,
                      const std::vector<std::string>& removed) {
  // Nothing to write: no lock is taken and no workspace row is added.
  if (parsed.empty() && removed.empty()) return;
  // Declared before the statements, so that on an exception they are finalized first and the
  // rollback comes last.
  Transaction t(db_);
  const std::int64_t workspace = workspace_id(root, true);
  Query find(db_, "SELECT id FROM files WHERE workspace = ?1 AND path = ?2");
  Query drop_definitions(db_, "DELETE FROM definitions WHERE file = ?1");
  Query drop_refs(db_, "DELETE FROM refs WHERE file = ?1");
  Query drop_file(db_, "DELETE FROM files WHERE id = ?1");
  Query touch(db_, "UPDATE files SET size = ?2, mtime_ns = ?3 WHERE id = ?1");
  Query insert_file(db_,
                    "INSERT INTO files(workspace, path, size, mtime_ns, hash, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  Query insert_definition(
      db_, "INSERT INTO definitions(file, name, kind, line, signature, scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  Query insert_ref(db_, "INSERT INTO refs(file, name, count) VALUES (?1, ?2, ?3)");

  auto existing = [&](std::string_view path) -> std::int64_t {
    find.bind(1, workspace).bind(2, path);
    const std::int64_t id = find.step("finding a file") ? find.integer(0) : 0;
    // Called for its reset, without which the next bind would fail; the id is read beforehand
    // because the row is gone afterwards.
    find.run("finding a file");
    return id;
  };
  // The tables declare no foreign keys, so a file's definitions and references have to be deleted
  // by hand or they would stay behind without an owner.
  auto forget = [&](std::int64_t id) {
    drop_definitions.bind(1, id).run("removing definitions");
    drop_refs.bind(1, id).run("removing references");
    drop_file.bind(1, id).run("removing a file");
  };
  for (const std::string& path : removed)
    if (const std::int64_t id = existing(path)) forget(id);

  // The keys are views into the references of the file being written, hence the clear() for each
  // file.
  std::map<std::string_view, std::uint32_t> counts;
  for (const ParsedFile& file : parsed) {
    const std::int64_t id = existing(file.path);
    if (file.unchanged && id) {
      touch.bind(1, id).bind(2, file.size).bind(3, file.mtime_ns).run("updating a file");
      continue;
    }
    // A changed file is replaced whole, under a new row, so no symbol of its former content
    // survives.
    if (id) forget(id);
    insert_file.bind(1, workspace)
        .bind(2, file.path)
        .bind(3, file.size)
        .bind(4, file.mtime_ns)
        .bind(5, file.hash)
        .bind(6, file.tags.language)
        .run("adding a file");
    // Taken before the definitions go in, as each further insert changes the last row id.
    const std::int64_t file_id = sqlite3_last_insert_rowid(db_);
    for (const Definition& d : file.tags.definitions)
      insert_definition.bind(1, file_id)
          .bind(2, d.name)
          .bind(3, d.kind)
          .bind(4, static_cast<std::int64_t>(d.line))
          .bind(5, d.signature)
          .bind(6, d.scope)
          .run("adding a definition");
    counts.clear();
    // Three references to "foo" and one to "bar" become two rows, bar with 1 and foo with 3.
    for (const Reference& r : file.tags.references) ++counts[r.name];
    for (const auto& [name, count] : counts)
      insert_ref.bind(1, file_id).bind(2, name).bind(3, static_cast<std::int64_t>(count)).run("adding a reference");
  }
  t.commit();
}

std::vector<FileSymbols> RepoIndex::load(std::string_view root) {
  std::vector<FileSymbols> out;
  const std::int64_t workspace = workspace_id(root, false);
  if (workspace == 0) return out;
  // From a file's row id to its position in `out`, which lets the two queries below run in id
  // order while the result stays in path order.
  std::unordered_map<std::int64_t, std::size_t> at;
  {
    Query q(db_, "SELECT id, path, language FROM files WHERE workspace = ?1 ORDER BY path");
    q.bind(1, workspace);
    while (q.step("reading the files")) {
      at.emplace(q.integer(0), out.size());
      out.push_back(FileSymbols{q.text(1), q.text(2), {}, {}});
    }
  }
  {
    Query q(db_,
            "SELECT d.file, d.name, d.kind, d.line, d.signature, d.scope FROM definitions d "
            "JOIN files f ON f.id = d.file WHERE f.workspace = ?1 ORDER BY d.file, d.line, d.rowid");
    q.bind(1, workspace);
    while (q.step("reading the definitions")) {
      auto it = at.find(q.integer(0));
      // Each query sees the database as it is when it starts, so a file written by another
      // connection in between may have no entry here.
      if (it == at.end()) continue;
      out[it->second].definitions.push_back(
          Definition{q.text(1), q.text(2), static_cast<std::uint32_t>(q.integer(3)), q.text(4), q.text(5)});
    }
  }
  {
    Query q(db_,
            "SELECT r.file, r.name, r.count FROM refs r JOIN files f ON f.id = r.file "
            "WHERE f.workspace = ?1 ORDER BY r.file, r.name");
    q.bind(1, workspace);
    while (q.step("reading the references")) {
      auto it = at.find(q.integer(0));
      if (it == at.end()) continue;
      out[it->second].references.push_back(NameCount{q.text(1), static_cast<std::uint32_t>(q.integer(2))});
    }
  }
  return out;
}

}  // namespace tavrel::repo_map
