// The embedded context-item index on a real SQLite file.

#include "libs/util/search/context_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  index.add_documents({{"file-a", "a.py", "/ws/a.py", "alpha text"}, {"file-b", "b.py", "/ws/b.py", "beta text"}});
  index.add_documents({{"file-a", "a2.py", "/ws/a2.py", "gamma text"}});

  auto a = index.get_document("file-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a2.py");
  EXPECT_EQ(a->description, "/ws/a2.py");
  EXPECT_EQ(a->content, "gamma text");
  auto b = index.get_document("file-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content, "beta text");
  EXPECT_FALSE(index.get_document("file-c"));
  EXPECT_FALSE(index.get_document("file"));

  // The full-text index follows the replacement: the old words are gone.
  EXPECT_TRUE(index.search("alpha", 10).empty());
  EXPECT_EQ(ids(index.search("gamma", 10)), std::vector<std::string>{"file-a"});
  EXPECT_EQ(ids(index.search("text", 10)).size(), 2u);
  // Adding the same document again changes nothing.
  index.add_documents({{"file-b", "b.py", "/ws/b.py", "beta text"}});
  EXPECT_EQ(ids(index.search("beta", 10)), std::vector<std::string>{"file-b"});

  // Text with quotes, NULs and characters beyond ASCII comes back as it went in.
  const std::string odd = std::string("é \"q\" ") + '\0' + " 𝄞";
  index.add_documents({{"file-odd", odd, odd, odd}});
  auto back = index.get_document("file-odd");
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
    index.add_documents({{"file-a", "apple.py", "/ws/orchard/a.py", "plum"}});
    index.add_documents({c.after});
    for (const std::string& word : c.gone) EXPECT_TRUE(index.search(word, 5).empty()) << c.what << ": " << word;
    for (const std::string& word : c.found)
      EXPECT_EQ(ids(index.search(word, 5)), std::vector<std::string>{"file-a"}) << c.what << ": " << word;
  }
  // The same id twice in one batch: the later one stays, indexed once.
  fresh();
  ContextIndex index(path_);
  index.add_documents({{"file-a", "one.py", "/ws/one.py", "first"}, {"file-a", "two.py", "/ws/two.py", "second"}});
  EXPECT_TRUE(index.search("first", 5).empty());
  EXPECT_TRUE(index.search("one", 5).empty());
  EXPECT_EQ(ids(index.search("second two", 5)), std::vector<std::string>{"file-a"});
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
      index.add_documents(docs);
      while (index.merge_step(1)) {
        ASSERT_LT(++steps, 10000) << "merging never ends";
        EXPECT_EQ(ids(index.search("w0x", 5)), std::vector<std::string>{"file-0"});
        EXPECT_EQ(index.search("round" + std::to_string(round), 100).size(),
                  static_cast<std::size_t>((batch + 1) * kPerBatch));
      }
    }
  }
  EXPECT_GT(steps, 0);
  for (int i = 0; i < kBatches * kPerBatch; ++i) {
    const std::string id = "file-" + std::to_string(i);
    EXPECT_EQ(ids(index.search("w" + std::to_string(i) + "x", 5)), std::vector<std::string>{id});
    auto d = index.get_document(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->content, doc(i, 2).content);
  }
  EXPECT_EQ(index.search("round2", 100).size(), static_cast<std::size_t>(kBatches * kPerBatch));
  EXPECT_TRUE(index.search("round0", 5).empty());
  EXPECT_TRUE(index.search("round1", 5).empty());
}

TEST_F(ContextIndexTest, SearchRanksNamesFirstAndMatchesPrefixes) {
  ContextIndex index(path_);
  index.add_documents({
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
    std::vector<std::string> found = ids(index.search(c.query, 10));
    if (!c.in_order) std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.query;
  }
  EXPECT_EQ(index.search("parser", 1).size(), 1u);
  EXPECT_TRUE(index.search("", 10).empty());
  EXPECT_TRUE(index.search(" \t ", 10).empty());
  auto hit = index.search("lexer", 10);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].name, "lexer.cpp");
  EXPECT_EQ(hit[0].description, "/ws/src/lexer.cpp");
}

TEST_F(ContextIndexTest, UserTextIsNeverQuerySyntax) {
  ContextIndex index(path_);
  index.add_documents({{"file-b", "b.txt", "/ws/b.txt", "only bravo here"},
                       {"file-ab", "ab.txt", "/ws/ab.txt", "alpha OR bravo name: x"}});
  // As syntax, "alpha OR bravo" would also match the first document, and
  // "text:only" or "name:b" would search one column for the second word.
  EXPECT_EQ(ids(index.search("alpha OR bravo", 10)), std::vector<std::string>{"file-ab"});
  EXPECT_TRUE(index.search("text:only", 10).empty());
  EXPECT_TRUE(index.search("name:b", 10).empty());
  for (const char* hostile : {"\"", "\"\"", "(", ")", "*", "-bravo", "NEAR(alpha bravo)", "^bravo", "{name}: x",
                              "'); DROP TABLE items; --", "a\"b", "bravo\"*", "alpha—bravo", "→", "«bravo»",
                              "bravo\u00a0here", "x\\y", "name:bravo"}) {
    EXPECT_NO_THROW(index.search(hostile, 10)) << hostile;
  }
  EXPECT_EQ(ids(index.search("-bravo", 10)).size(), 2u);
  // Separators beyond ASCII split words as in the indexed text.
  EXPECT_EQ(ids(index.search("alpha—bravo", 10)), std::vector<std::string>{"file-ab"});
  EXPECT_TRUE(index.get_document("file-b"));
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
  index.add_documents({{"file-a", "a", "/a", "x"}});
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
      {"a newer layout number", [&](const std::string& p) { old_layout(p, "PRAGMA user_version=99"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(path_);
    testing::LogCapture log;
    std::optional<ContextIndex> index;
    ASSERT_NO_THROW(index.emplace(path_)) << c.what;
    index->add_documents({{"file-a", "a.py", "/ws/a.py", "alpha"}});
    EXPECT_EQ(ids(index->search("alpha", 5)), std::vector<std::string>{"file-a"}) << c.what;
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u) << c.what;
    index.reset();
    // Made anew once: the next opening finds it readable.
    testing::LogCapture again;
    ContextIndex reopened(path_);
    EXPECT_TRUE(reopened.get_document("file-a")) << c.what;
    EXPECT_TRUE(again.messages(LogLevel::Warning).empty()) << c.what;
  }
}

TEST_F(ContextIndexTest, TwoProcessesShareOneFile) {
  ContextIndex first(path_);
  ContextIndex second(path_);
  first.add_documents({{"file-a", "a.py", "/ws/a.py", "alpha"}});
  ASSERT_TRUE(second.get_document("file-a"));
  second.add_documents({{"file-a", "a.py", "/ws/a.py", "changed"}});
  EXPECT_EQ(first.get_document("file-a")->content, "changed");

  // Another process writes batches while this one writes and reads its own:
  // writers wait for each other instead of failing.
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
      for (int n = 0; n < kBatches; ++n) own.add_documents(batch("child", n));
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  for (int n = 0; n < kBatches; ++n) {
    ASSERT_NO_THROW(first.add_documents(batch("parent", n)));
    ASSERT_NO_THROW(second.search("shared", 5));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(second.get_document("file-child39x49"));
  EXPECT_TRUE(second.get_document("file-parent39x49"));
  EXPECT_EQ(second.search("child", 100000).size(), static_cast<std::size_t>(kBatches * 50));
}

// A server that made the file anew (it was unreadable) leaves another one
// holding the deleted file open; that one must write to the new file.
TEST_F(ContextIndexTest, FileMadeAnewByAnotherProcessIsReopened) {
  ContextIndex other(path_);
  other.add_documents({{"file-old", "old.py", "/ws/old.py", "old"}});
  // As a server of another version finds it: of a layout it does not know.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    testing::LogCapture log;
    ContextIndex first(path_);  // makes it anew
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
  }

  testing::LogCapture log;
  other.add_documents({{"file-new", "new.py", "/ws/new.py", "fresh words"}});
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
  ContextIndex reader(path_);
  EXPECT_TRUE(reader.get_document("file-new"));
  EXPECT_FALSE(reader.get_document("file-old"));
  EXPECT_EQ(ids(reader.search("fresh", 5)), std::vector<std::string>{"file-new"});
  // Noticed once: later calls find the file they have open.
  other.add_documents({{"file-next", "next.py", "/ws/next.py", "more"}});
  EXPECT_EQ(ids(other.search("fresh", 5)), std::vector<std::string>{"file-new"});
  EXPECT_TRUE(reader.get_document("file-next"));
  EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

}  // namespace
}  // namespace tavrel
