// The embedded context-item index on a real SQLite file.

#include "libs/util/search/context_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Document = ContextIndex::Document;

const std::string kWs = "/ws";
const ContextIndex::Scope kScope{kWs, {"file"}};

std::vector<ContextIndex::Hit> find(ContextIndex& index, std::string_view text, std::size_t limit) {
  return index.search(text, limit, kScope, std::chrono::seconds(10)).hits;
}

// As the server's fill does: a batch the other's lock refused is written later.
void add_when_free(ContextIndex& index, const std::vector<Document>& docs) {
  for (;;) {
    try {
      index.add_documents(kWs, docs);
      return;
    } catch (const ContextIndexBusy&) {
      ::usleep(1000);
    }
  }
}

// Another process's connection holding the write lock until destroyed.
struct WriteLock {
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
};

class ContextIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("context-index-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = (folder_ / "index.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::vector<std::string> ids(const std::vector<ContextIndex::Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(ContextIndexTest, AddReplacesByIdAndFetches) {
  ContextIndex index(path_);
  index.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha text"}, {"file-b", "b.py", "/ws/b.py", "beta text"}});
  index.add_documents(kWs, {{"file-a", "a2.py", "/ws/a2.py", "gamma text"}});

  auto a = index.get_document(kWs, "file-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a2.py");
  EXPECT_EQ(a->description, "/ws/a2.py");
  EXPECT_EQ(a->content, "gamma text");
  auto b = index.get_document(kWs, "file-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content, "beta text");
  EXPECT_FALSE(index.get_document(kWs, "file-c"));
  EXPECT_FALSE(index.get_document(kWs, "file"));

  // The full-text index follows the replacement: the old words are gone.
  EXPECT_TRUE(find(index, "alpha", 10).empty());
  EXPECT_EQ(ids(find(index, "gamma", 10)), std::vector<std::string>{"file-a"});
  EXPECT_EQ(ids(find(index, "text", 10)).size(), 2u);
  // Adding the same document again changes nothing.
  index.add_documents(kWs, {{"file-b", "b.py", "/ws/b.py", "beta text"}});
  EXPECT_EQ(ids(find(index, "beta", 10)), std::vector<std::string>{"file-b"});

  // Text with quotes, NULs and characters beyond ASCII comes back as it went in.
  const std::string odd = std::string("é \"q\" ") + '\0' + " 𝄞";
  index.add_documents(kWs, {{"file-odd", odd, odd, odd}});
  auto back = index.get_document(kWs, "file-odd");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, odd);
}

// Each field changed alone: the old words leave every index, the new and
// the unchanged ones are found where they belong.
TEST_F(ContextIndexTest, ReplacingOneFieldKeepsTheIndexesInStep) {
  struct Case {
    const char* what;
    Document after;
    std::vector<std::string> gone;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"content", {"file-a", "apple.py", "/ws/orchard/a.py", "pear"}, {"plum"}, {"pear", "apple", "orchard"}},
      {"name", {"file-a", "cherry.py", "/ws/orchard/a.py", "plum"}, {"apple"}, {"cherry", "plum", "orchard"}},
      {"path", {"file-a", "apple.py", "/ws/grove/a.py", "plum"}, {"orchard"}, {"grove", "apple", "plum"}},
  };
  auto fresh = [&] {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  };
  for (const Case& c : cases) {
    fresh();
    ContextIndex index(path_);
    index.add_documents(kWs, {{"file-a", "apple.py", "/ws/orchard/a.py", "plum"}});
    index.add_documents(kWs, {c.after});
    for (const std::string& word : c.gone) EXPECT_TRUE(find(index, word, 5).empty()) << c.what << ": " << word;
    for (const std::string& word : c.found)
      EXPECT_EQ(ids(find(index, word, 5)), std::vector<std::string>{"file-a"}) << c.what << ": " << word;
  }
  // The same id twice in one batch: the later one stays, indexed once.
  fresh();
  ContextIndex index(path_);
  index.add_documents(kWs, {{"file-a", "one.py", "/ws/one.py", "first"}, {"file-a", "two.py", "/ws/two.py", "second"}});
  EXPECT_TRUE(find(index, "first", 5).empty());
  EXPECT_TRUE(find(index, "one", 5).empty());
  EXPECT_EQ(ids(find(index, "second two", 5)), std::vector<std::string>{"file-a"});
}

// Each batch leaves a piece of index that merge steps join a page at a time:
// searches see every document between steps, and replaced texts stay gone.
TEST_F(ContextIndexTest, MergeStepsKeepEveryDocumentFindable) {
  ContextIndex index(path_);
  auto doc = [](int i, int round) {
    const std::string n = std::to_string(i);
    return Document{"file-" + n, "n" + n + ".py", "/ws/n" + n + ".py", "round" + std::to_string(round) + " w" + n + "x"};
  };
  constexpr int kBatches = 8, kPerBatch = 10;
  int steps = 0;
  for (int round = 0; round < 3; ++round) {
    for (int batch = 0; batch < kBatches; ++batch) {
      std::vector<Document> docs;
      for (int i = batch * kPerBatch; i < (batch + 1) * kPerBatch; ++i) docs.push_back(doc(i, round));
      index.add_documents(kWs, docs);
      while (index.merge_step(1)) {
        ASSERT_LT(++steps, 10000) << "merging never ends";
        EXPECT_EQ(ids(find(index, "w0x", 5)), std::vector<std::string>{"file-0"});
        EXPECT_EQ(find(index, "round" + std::to_string(round), 100).size(),
                  static_cast<std::size_t>((batch + 1) * kPerBatch));
      }
    }
  }
  EXPECT_GT(steps, 0);
  for (int i = 0; i < kBatches * kPerBatch; ++i) {
    const std::string id = "file-" + std::to_string(i);
    EXPECT_EQ(ids(find(index, "w" + std::to_string(i) + "x", 5)), std::vector<std::string>{id});
    auto d = index.get_document(kWs, id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->content, doc(i, 2).content);
  }
  EXPECT_EQ(find(index, "round2", 100).size(), static_cast<std::size_t>(kBatches * kPerBatch));
  EXPECT_TRUE(find(index, "round0", 5).empty());
  EXPECT_TRUE(find(index, "round1", 5).empty());
}

TEST_F(ContextIndexTest, SearchRanksNamesFirstAndMatchesPrefixes) {
  ContextIndex index(path_);
  index.add_documents(kWs, {
      {"file-notes", "notes.md", "/ws/docs/notes.md", "the parser reads tokens; the parser is fast"},
      {"file-parser", "parser.cpp", "/ws/src/parser.cpp", "int main() {}"},
      {"file-lexer", "lexer.cpp", "/ws/src/lexer.cpp", "tokens come from here"},
      {"file-readme", "README", "/ws/README", "Ünïcode wörds and getUserName"},
      {"file-docs", "docs.txt", "/ws/other/docs.txt", "plain text"},
      {"file-io", "io.c", "/ws/io.c", "#include <stdio.h> /* a b.h */ size_t x;"},
  });
  struct Case {
    const char* query;
    std::vector<std::string> expected;
    bool in_order = true;
  };
  const Case cases[] = {
      {"parser", {"file-parser", "file-notes"}},  // a word of the name outranks the content
      {"PARS", {"file-parser", "file-notes"}},    // prefix, any case
      {"src", {"file-lexer", "file-parser"}, false},  // a word of the path
      {"src/lex", {"file-lexer"}},                // path words in a row
      {"docs", {"file-docs", "file-notes"}},      // a word of the name outranks one of the path
      {"tokens parser", {"file-notes"}},          // every word must match
      {"lexer.cpp", {"file-lexer"}},
      {"unicode words", {"file-readme"}},  // diacritics are ignored
      {"getUser", {"file-readme"}},
      {"readme wörds", {"file-readme"}},  // words of the name and of the content together
      {"parser rea", {"file-notes"}},     // a prefix of a word of the content
      {"stdio.h", {"file-io"}},           // words of the content in one word
      {"size_", {"file-io"}},
      {"b.h", {"file-io"}},
      {"l", {"file-lexer"}},  // one letter: the start of a name or path word,
      {"a", {"file-io"}},     // or a whole word of the content,
      {"g", {}},              // not the start of one (that would read every g-word's list)
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found = ids(find(index, c.query, 10));
    if (!c.in_order) std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.query;
  }
  EXPECT_EQ(find(index, "parser", 1).size(), 1u);
  EXPECT_TRUE(find(index, "", 10).empty());
  EXPECT_TRUE(find(index, " \t ", 10).empty());
  auto hit = find(index, "lexer", 10);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].name, "lexer.cpp");
  EXPECT_EQ(hit[0].description, "/ws/src/lexer.cpp");
}

TEST_F(ContextIndexTest, UserTextIsNeverQuerySyntax) {
  ContextIndex index(path_);
  index.add_documents(kWs, {{"file-b", "b.txt", "/ws/b.txt", "only bravo here"},
                       {"file-ab", "ab.txt", "/ws/ab.txt", "alpha OR bravo name: x"}});
  // As syntax, "alpha OR bravo" would also match the first document, and
  // "text:only" or "name:b" would search one column for the second word.
  EXPECT_EQ(ids(find(index, "alpha OR bravo", 10)), std::vector<std::string>{"file-ab"});
  EXPECT_TRUE(find(index, "text:only", 10).empty());
  EXPECT_TRUE(find(index, "name:b", 10).empty());
  for (const char* hostile : {"\"", "\"\"", "(", ")", "*", "-bravo", "NEAR(alpha bravo)", "^bravo", "{name}: x",
                              "'); DROP TABLE items; --", "a\"b", "bravo\"*", "alpha—bravo", "→", "«bravo»",
                              "bravo\u00a0here", "x\\y", "name:bravo"}) {
    EXPECT_NO_THROW(find(index, hostile, 10)) << hostile;
  }
  EXPECT_EQ(ids(find(index, "-bravo", 10)).size(), 2u);
  // Separators beyond ASCII split words as in the indexed text.
  EXPECT_EQ(ids(find(index, "alpha—bravo", 10)), std::vector<std::string>{"file-ab"});
  EXPECT_TRUE(index.get_document(kWs, "file-b"));
}

TEST(ContextIndexMatchExpression, QuotesEveryWordAsAPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"main", "\"main\"*"},
      {" main  py ", "\"main\"* \"py\"*"},
      {"a\"b", "\"a\"\"b\"*"},
      {"NEAR(x", "\"NEAR(x\"*"},
      {std::string("a\0b", 3), "\"ab\"*"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ContextIndex::match_expression(text), expected) << text;
}

TEST_F(ContextIndexTest, FileIsTheUsersOnly) {
  ContextIndex index(path_);
  index.add_documents(kWs, {{"file-a", "a", "/a", "x"}});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((path_ + suffix).c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(ContextIndexTest, UnreadableFileIsMadeAnewWithOneWarning) {
  auto old_layout = [](const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); }},
      {"truncated header", [](const std::string& p) { std::ofstream(p) << "SQLite format 3"; }},
      {"tables of another layout",
       [&](const std::string& p) { old_layout(p, "CREATE TABLE documents(id TEXT, body TEXT)"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(path_);
    testing::LogCapture log;
    std::optional<ContextIndex> index;
    ASSERT_NO_THROW(index.emplace(path_)) << c.what;
    index->add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha"}});
    EXPECT_EQ(ids(find(*index, "alpha", 5)), std::vector<std::string>{"file-a"}) << c.what;
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u) << c.what;
    index.reset();
    // Made anew once: the next opening finds it readable.
    testing::LogCapture again;
    ContextIndex reopened(path_);
    EXPECT_TRUE(reopened.get_document(kWs, "file-a")) << c.what;
    EXPECT_TRUE(again.messages(LogLevel::Warning).empty()) << c.what;
  }
}

TEST_F(ContextIndexTest, TwoProcessesShareOneFile) {
  ContextIndex first(path_);
  ContextIndex second(path_);
  first.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha"}});
  ASSERT_TRUE(second.get_document(kWs, "file-a"));
  second.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "changed"}});
  EXPECT_EQ(first.get_document(kWs, "file-a")->content, "changed");

  // Another process writes batches while this one writes and reads its own:
  // a writer that meets the other's lock is told so at once and tries again.
  constexpr int kBatches = 40;
  auto batch = [](const std::string& who, int n) {
    std::vector<Document> docs;
    for (int i = 0; i < 50; ++i) {
      const std::string id = "file-" + who + std::to_string(n) + "x" + std::to_string(i);
      docs.push_back({id, id, "/ws/" + who, std::string(1500, 'w') + " shared"});
    }
    return docs;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      ContextIndex own(path_);
      for (int n = 0; n < kBatches; ++n) add_when_free(own, batch("child", n));
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  for (int n = 0; n < kBatches; ++n) {
    ASSERT_NO_THROW(add_when_free(first, batch("parent", n)));
    ASSERT_NO_THROW(find(second, "shared", 5));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(second.get_document(kWs, "file-child39x49"));
  EXPECT_TRUE(second.get_document(kWs, "file-parent39x49"));
  EXPECT_EQ(find(second, "child", 100000).size(), static_cast<std::size_t>(kBatches * 50));
}

// A server that made the file anew (it was unreadable) leaves another one
// holding the deleted file open; that one must write to the new file.
TEST_F(ContextIndexTest, FileMadeAnewByAnotherProcessIsReopened) {
  ContextIndex other(path_);
  other.add_documents(kWs, {{"file-old", "old.py", "/ws/old.py", "old"}});
  // As a server that found it damaged makes it anew: deleted, then created.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
  { ContextIndex first(path_); }

  testing::LogCapture log;
  other.add_documents(kWs, {{"file-new", "new.py", "/ws/new.py", "fresh words"}});
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
  ContextIndex reader(path_);
  EXPECT_TRUE(reader.get_document(kWs, "file-new"));
  EXPECT_FALSE(reader.get_document(kWs, "file-old"));
  EXPECT_EQ(ids(find(reader, "fresh", 5)), std::vector<std::string>{"file-new"});
  // Noticed once: later calls find the file they have open.
  other.add_documents(kWs, {{"file-next", "next.py", "/ws/next.py", "more"}});
  EXPECT_EQ(ids(find(other, "fresh", 5)), std::vector<std::string>{"file-new"});
  EXPECT_TRUE(reader.get_document(kWs, "file-next"));
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

// Two projects in one file: each workspace's searches, fetches, listings and
// removals see its own items only, even under the same ids.
TEST_F(ContextIndexTest, WorkspacesAreKeptApart) {
  ContextIndex index(path_);
  index.add_documents("/a", {{"file-main", "main.py", "/a/main.py", "alpha", ContextIndex::Stamp{5, 7}},
                             {"file-util", "util.py", "/a/util.py", "shared words"},
                             {"tickets-1", "ticket one", "T-1", "shared words"}});
  std::vector<Document> b_docs;
  for (int i = 1; i <= 25; ++i) {
    const std::string n = std::to_string(i);
    b_docs.push_back({"file-main_" + n, "main_" + n + ".py", "/b/main_" + n + ".py", "shared words"});
  }
  b_docs.push_back({"file-main", "main.py", "/b/main.py", "beta"});
  index.add_documents("/b", b_docs);

  const ContextIndex::Scope a{"/a", {"file"}};
  auto ids_in = [&](const ContextIndex::Scope& scope, const char* q) {
    return ids(index.search(q, 100, scope, std::chrono::seconds(10)).hits);
  };
  EXPECT_EQ(ids_in(a, "main"), std::vector<std::string>{"file-main"});
  EXPECT_EQ(ids_in(a, "shared"), std::vector<std::string>{"file-util"});
  EXPECT_EQ(ids_in({"/a", {"file", "tickets"}}, "shared").size(), 2u);
  EXPECT_EQ(ids_in({"/b", {"file"}}, "shared").size(), 25u);
  EXPECT_TRUE(ids_in({"/c", {"file"}}, "main").empty());
  // The word that names a workspace inside the index is not a word of its items.
  for (const char* q : {"zz", "zzw", "zzws"}) EXPECT_TRUE(ids_in(a, q).empty()) << q;
  EXPECT_TRUE(ids_in({"/a", {}}, "main").empty());
  EXPECT_EQ(index.get_document("/a", "file-main")->content, "alpha");
  EXPECT_EQ(index.get_document("/b", "file-main")->content, "beta");
  EXPECT_FALSE(index.get_document("/a", "file-main_1"));

  const auto listed = index.items_of("/a", "file");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at("file-main"), (ContextIndex::Stamp{5, 7}));
  EXPECT_FALSE(listed.at("file-util"));
  // A new stamp alone is written; the text stays found.
  index.add_documents("/a", {{"file-main", "main.py", "/a/main.py", "alpha", ContextIndex::Stamp{5, 9}}});
  EXPECT_EQ(index.items_of("/a", "file").at("file-main"), (ContextIndex::Stamp{5, 9}));

  // Removed from one workspace: gone from every index there, kept in the other.
  index.remove_documents("/a", {"file-main", "file-none"});
  EXPECT_FALSE(index.get_document("/a", "file-main"));
  EXPECT_TRUE(ids_in(a, "main").empty());
  EXPECT_TRUE(ids_in(a, "alpha").empty());
  EXPECT_EQ(ids_in({"/b", {"file"}}, "beta"), std::vector<std::string>{"file-main"});
  EXPECT_EQ(index.items_of("/a", "file").size(), 1u);
}

// Within each pass: the name itself (with or without its extension), then
// names that begin with the text, then the rest; shorter paths first.
TEST_F(ContextIndexTest, NamesEqualToTheTextComeFirstThenPrefixesThenShorterPaths) {
  ContextIndex index(path_);
  index.add_documents(kWs, {
                               {"file-deep", "main.py", "/ws/a/b/c/main.py", ""},
                               {"file-exact", "main.py", "/ws/main.py", ""},
                               {"file-bare", "Main", "/ws/x/Main", ""},
                               {"file-prefix", "main_1.py", "/ws/main_1.py", ""},
                               {"file-prefix2", "mainline.c", "/ws/src/mainline.c", ""},
                               {"file-double", "main.test.py", "/ws/main.test.py", ""},
                               {"file-word", "app_main.py", "/ws/app_main.py", ""},
                               {"file-path", "run.py", "/ws/main/run.py", ""},
                               {"file-text", "notes.md", "/ws/notes.md", "the main idea"},
                           });
  EXPECT_EQ(ids(find(index, "main", 20)),
            (std::vector<std::string>{"file-bare", "file-exact", "file-deep",         // the name
                                      "file-prefix", "file-double", "file-prefix2",  // begins with it
                                      "file-word",                                   // a word of the name
                                      "file-path", "file-text"}));
  EXPECT_EQ(ids(find(index, "MAIN.PY", 3)), (std::vector<std::string>{"file-exact", "file-deep", "file-word"}));
  EXPECT_EQ(ids(find(index, "main", 2)), (std::vector<std::string>{"file-bare", "file-exact"}));
}

// A query that outlasts its budget ends with what the passes before found.
TEST_F(ContextIndexTest, AQueryOutOfTimeEndsWithTheHitsFoundSoFar) {
  ContextIndex index(path_);
  std::vector<Document> docs{{"file-n1", "needle.py", "/ws/needle.py", ""},
                             {"file-n2", "needle_two.py", "/ws/needle_two.py", ""}};
  for (int i = 0; i < 3000; ++i)
    docs.push_back({"file-h" + std::to_string(i), "h" + std::to_string(i), "/ws/h", "needle in the hay"});
  index.add_documents(kWs, docs);
  ASSERT_EQ(find(index, "needle", 100).size(), 100u);

  // A clock that moves a millisecond at every look: the budget counts looks.
  auto now = std::chrono::steady_clock::now();
  index.set_clock([&] { return now += std::chrono::milliseconds(1); });
  const auto cut = index.search("needle", 100, kScope, std::chrono::milliseconds(40));
  EXPECT_TRUE(cut.partial);
  EXPECT_EQ(ids(cut.hits), (std::vector<std::string>{"file-n1", "file-n2"}));
  const auto none = index.search("needle", 100, kScope, std::chrono::milliseconds(0));
  EXPECT_TRUE(none.partial);
  EXPECT_TRUE(none.hits.empty());
  const auto whole = index.search("needle", 100, kScope, std::chrono::hours(1));
  EXPECT_FALSE(whole.partial);
  EXPECT_EQ(whole.hits.size(), 100u);
}

// Another process's write lock: a write fails at once, changing nothing,
// reads go on; once the lock is gone the same write goes through.
TEST_F(ContextIndexTest, AnotherProcesssLockIsNeverWaitedFor) {
  ContextIndex index(path_);
  index.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha"}});
  {
    WriteLock lock(path_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(index.add_documents(kWs, {{"file-b", "b.py", "/ws/b.py", "beta"}}), ContextIndexBusy);
    EXPECT_THROW(index.remove_documents(kWs, {"file-a"}), ContextIndexBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(ids(find(index, "alpha", 5)), std::vector<std::string>{"file-a"});
    EXPECT_FALSE(index.get_document(kWs, "file-b"));
  }
  index.add_documents(kWs, {{"file-b", "b.py", "/ws/b.py", "beta"}});
  EXPECT_EQ(ids(find(index, "beta", 5)), std::vector<std::string>{"file-b"});
}

// A file of another layout is another version's: not opened, not touched.
TEST_F(ContextIndexTest, AFileOfAnotherLayoutIsLeftAlone) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE theirs(x); INSERT INTO theirs VALUES (42); PRAGMA user_version=99",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  testing::LogCapture log;
  ContextIndex index(path_);
  EXPECT_FALSE(index.is_open());
  EXPECT_FALSE(index.ensure_open());
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 2u);
  EXPECT_THROW(index.add_documents(kWs, {{"file-a", "a", "/a", "x"}}), ContextIndexError);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM theirs", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 42);
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_NE(default_context_index_path().find("context_index.v" + std::to_string(kContextIndexLayout) + ".sqlite3"),
            std::string::npos);
}

// What stands at the file's path: tried again by ensure_open(), made anew
// where the folder allows it.
TEST_F(ContextIndexTest, AnUnopenableFileIsTriedAgainAndMadeAnewWhereAllowed) {
  // A folder holding something is not removed; once it is gone, the next try opens.
  fs::create_directories(path_);
  std::ofstream(path_ + "/keep") << "x";
  ContextIndex index(path_);
  EXPECT_FALSE(index.is_open());
  EXPECT_FALSE(index.ensure_open());
  EXPECT_TRUE(fs::exists(path_ + "/keep"));
  fs::remove_all(path_);
  ASSERT_TRUE(index.ensure_open());
  index.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha"}});
  EXPECT_EQ(ids(find(index, "alpha", 5)), std::vector<std::string>{"file-a"});

  // An empty folder is replaced at once.
  const std::string other = (folder_ / "other.sqlite3").string();
  fs::create_directories(other);
  EXPECT_TRUE(ContextIndex(other).is_open());

  if (::geteuid() == 0) GTEST_SKIP() << "as root a read-only file is writable";
  const std::string read_only = (folder_ / "read-only.sqlite3").string();
  std::ofstream(read_only) << "x";
  fs::permissions(read_only, fs::perms::owner_read);
  ContextIndex replaced(read_only);
  ASSERT_TRUE(replaced.is_open());
  replaced.add_documents(kWs, {{"file-a", "a.py", "/ws/a.py", "alpha"}});
  EXPECT_TRUE(replaced.get_document(kWs, "file-a"));
}

}  // namespace
}  // namespace tavrel
