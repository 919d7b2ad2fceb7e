// The workspace walk of the file provider: bounds, ignored folders, limits.

#include "plugins/context_providers/file_context_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/run_async.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own new directory under the system's temporary folder, and it is deleted with
// all it holds when the object goes out of scope.
class Workspace {
 public:
  Workspace() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and root may be
    // taken from pattern only after the call.
    std::string pattern = (fs::temp_directory_path() / "tavrel-ws-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~Workspace() {
    // The error_code form reports a failed removal instead of throwing, since an exception leaving
    // a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void write(const std::string& relative, const std::string& text) {
    // Parent folders come first because ofstream does not create them. The unnamed stream closes
    // at the end of its statement, so the text is on disk when write returns.
    fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string path(const std::string& relative) const { return (root / relative).string(); }
  fs::path root;
};

// Items by path, as the provider gives them.
std::map<std::string, ContextItem> by_path(const std::vector<ContextItem>& items) {
  std::map<std::string, ContextItem> out;
  // Keyed by the item's full path, which makes the map's order the path order; a second item with
  // the same path would replace the first.
  for (const auto& i : items) out[i.description.description] = i;
  return out;
}

std::vector<ContextItem> provide(const FileContextProvider& p, const std::string& dir) {
  std::vector<ContextItem> items;
  testing::run_async([&]() -> boost::asio::awaitable<void> {
    auto provider = std::static_pointer_cast<FileContextProvider>(p.clone());
    items = co_await provider->provide_context_items(dir);
  });
  return items;
}

TEST(FileContextProvider, ItemsAndWhatIsSkipped) {
  Workspace ws;
  ws.write("src/My file.py", "print('hi')\r\nx = 1\r");
  ws.write("a/util.py", "a");
  ws.write("b/util.py", "b");
  ws.write("empty.txt", "");
  // 0xc3 opens a two-byte UTF-8 character, so a run of it is invalid. It starts at character
  // 1,501, inside the 2,000 that are kept, and the file is expected to be left out.
  ws.write("long.txt", std::string(1500, 'x') + std::string(1000, '\xc3') /* invalid alone */);
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xc3\xa9";  // "é" 2,500 times
  ws.write("accents.txt", long_text);
  // Line ends count once each in the 2,000 characters: "\r\n" is one "\n".
  std::string crlf_text;
  // 1,500 times "a\r\n" is 4,500 bytes but 3,000 characters once read as text; the first 2,000 of
  // those are 1,000 times "a\n".
  for (int i = 0; i < 1500; ++i) crlf_text += "a\r\n";
  ws.write("crlf.txt", crlf_text);
  // The size limit is inclusive: this file is listed, and the next one, a single byte larger, is
  // not.
  ws.write("exact.bin", std::string(MAX_SIZE_IN_BYTES, 'a'));
  ws.write("over.bin", std::string(MAX_SIZE_IN_BYTES + 1, 'a'));
  // 0xe9 is "é" in Latin-1 but an incomplete sequence in UTF-8, so this file is not expected among
  // the items.
  ws.write("latin1.txt", "caf\xe9");
  ws.write("docs/build", "a file named build is indexed");
  ws.write("build/out.txt", "skipped");
  ws.write("sub/proj/build/deep.txt", "skipped");
  ws.write("sub/proj/.git/config", "skipped");
  ws.write("sub/proj/__pycache__/x.pyc", "skipped");
  ws.write("sub/proj/ok.txt", "kept");
  ws.write("linked/target.txt", "through the folder itself");
  // A linked folder is not walked, so target.txt appears once, under linked; a link to a file is
  // listed under the link's own path.
  fs::create_directory_symlink(ws.root / "linked", ws.root / "folder-link");
  fs::create_symlink(ws.root / "empty.txt", ws.root / "file-link");
  // Opening a pipe to read blocks until a writer comes, so a walk that tried to read this one
  // would hang.
  ASSERT_EQ(mkfifo(ws.path("pipe").c_str(), 0600), 0);

  FileContextProvider provider;
  EXPECT_EQ(provider.title, "file");
  EXPECT_EQ(provider.ignore_patterns.size(), 17u);
  auto items = by_path(provide(provider, ws.root.string()));

  std::vector<std::string> expected = {"src/My file.py", "a/util.py", "b/util.py", "empty.txt", "accents.txt",
                                       "exact.bin", "crlf.txt", "docs/build", "sub/proj/ok.txt", "linked/target.txt", "file-link"};
  std::vector<std::string> got;
  // The map hands out paths sorted, and cutting off the shared root keeps that order, so only
  // expected has to be sorted.
  for (const auto& [path, item] : items) got.push_back(fs::path(path).lexically_relative(ws.root).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  const ContextItem& py = items.at(ws.path("src/My file.py"));
  EXPECT_EQ(py.description.name, "My file.py");
  EXPECT_EQ(py.description.id.provider_title, "file");
  EXPECT_EQ(py.description.id.item_id, remove_meilisearch_disallowed_chars(ws.path("src/My file.py")));
  EXPECT_EQ(py.description.id.item_id.find_first_of("/. "), std::string::npos);
  EXPECT_EQ(py.content, "print('hi')\nx = 1\n");  // read as text

  EXPECT_EQ(items.at(ws.path("a/util.py")).description.name, "util.py");
  EXPECT_EQ(items.at(ws.path("b/util.py")).description.name, "util.py");
  // Equal file names must not give equal ids, or one file would stand for the other; the id comes
  // from the whole path.
  EXPECT_NE(items.at(ws.path("a/util.py")).description.id.item_id,
            items.at(ws.path("b/util.py")).description.id.item_id);
  EXPECT_EQ(items.at(ws.path("empty.txt")).content, "");
  // "é" takes two bytes, so 2,000 characters are 4,000 bytes; a limit counted in bytes would stop
  // at half of that.
  EXPECT_EQ(items.at(ws.path("accents.txt")).content, long_text.substr(0, 4000));  // 2,000 characters
  EXPECT_EQ(items.at(ws.path("exact.bin")).content.size(), MAX_CONTENT_CHARACTERS);
  std::string crlf_expected;
  for (int i = 0; i < 1000; ++i) crlf_expected += "a\n";
  EXPECT_EQ(items.at(ws.path("crlf.txt")).content, crlf_expected);
  // get_file_contents turns line ends into "\n" but does not cut: 1,500 lines of two characters
  // give 3,000.
  EXPECT_EQ(FileContextProvider::get_file_contents(ws.path("crlf.txt"))->size(), 3000u);
}

TEST(FileContextProvider, WalkStopsAfterTheFirst1001PathsInListingOrder) {
  Workspace ws;
  for (int i = 0; i < 1500; ++i) ws.write("f" + std::to_string(i) + ".txt", "x");
  std::vector<std::string> listed;
  // readdir gives names in the file system's own order, so the expected list is read from the same
  // directory instead of being sorted or built from the numbers.
  DIR* d = opendir(ws.root.c_str());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') listed.push_back(ws.path(e->d_name));
  }
  closedir(d);
  listed.resize(1001);

  auto items = provide(FileContextProvider(), ws.root.string());
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(i.description.description);
  // The items are compared as a plain list because by_path would sort them and hide the order.
  EXPECT_EQ(got, listed);
}

TEST(FileContextProvider, PatternsAndMissingWorkspace) {
  Workspace ws;
  ws.write("generated/a.txt", "x");
  ws.write("gen2/b.txt", "x");
  ws.write("keep/generated.txt", "files are never matched");
  ws.write("node_modules/c.txt", "the defaults are replaced");
  auto provider = FileContextProvider::build({{"ignore_patterns", Value::Array{Value("gen*")}}});
  // The trailing slash must not show up in the results, whose paths are compared with ones built
  // without it.
  auto items = by_path(provide(*provider, ws.root.string() + "/"));
  std::vector<std::string> got;
  for (const auto& [path, item] : items) got.push_back(path);
  EXPECT_EQ(got, (std::vector<std::string>{ws.path("keep/generated.txt"), ws.path("node_modules/c.txt")}));

  EXPECT_TRUE(provide(FileContextProvider(), ws.path("missing")).empty());
}

// The fill the index gets: the same items as the walk gives; then a file
// whose size and modification time are those the index holds is kept without
// being read, one that changed is read again, and a new one is added.
TEST(FileContextProvider, AFillReadsOnlyWhatChangedSinceTheIndexTookIt) {
  Workspace ws;
  ws.write("same.py", "same text");
  ws.write("changed.py", "old text");
  // The explicit length makes a two-byte string, which is not valid UTF-8; the file shows up
  // neither among the documents nor among the kept ids.
  ws.write("skipped.bin", std::string("\xff\xfe", 2));
  FileContextProvider p;
  auto fill = [&](const IndexedItems& indexed) {
    IndexFill out;
    testing::run_async([&]() -> boost::asio::awaitable<void> { out = co_await p.provide_index_fill(ws.root, indexed); });
    return out;
  };
  const IndexFill first = fill({});
  EXPECT_TRUE(first.kept.empty());
  const auto items = by_path(provide(p, ws.root.string()));
  ASSERT_EQ(first.documents.size(), items.size());
  IndexedItems indexed;
  for (const auto& d : first.documents) {
    const ContextItem& item = items.at(d.description);
    EXPECT_EQ(d.id, item.description.id.to_string());
    EXPECT_EQ(d.name, item.description.name);
    EXPECT_EQ(d.content, item.content);
    ASSERT_TRUE(d.stamp);
    indexed[d.id] = d.stamp;
  }
  // Documents may come in either order; with skipped.bin left out there are just two, so the id is
  // in the first or the second.
  const std::string same_id = first.documents[0].description == ws.path("same.py") ? first.documents[0].id
                                                                                    : first.documents[1].id;

  // Same size and time, other text: not read, so the index's text stays.
  struct stat before {};
  ASSERT_EQ(::stat(ws.path("same.py").c_str(), &before), 0);
  ws.write("same.py", "SAME TEXT");
  // utimensat takes the access time first and the modification time second. Both texts are nine
  // bytes long, so with the old time back the stamp matches the indexed one.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.path("same.py").c_str(), times, 0), 0);
  // The length grows from 8 to 15 bytes, so the change is seen even if the clock gives both writes
  // the same time.
  ws.write("changed.py", "new longer text");
  ws.write("added.py", "added");
  const IndexFill second = fill(indexed);
  EXPECT_EQ(second.kept, std::vector<std::string>{same_id});
  std::map<std::string, std::string> read;
  for (const auto& d : second.documents) read[d.description] = d.content;
  EXPECT_EQ(read, (std::map<std::string, std::string>{{ws.path("changed.py"), "new longer text"},
                                                       {ws.path("added.py"), "added"}}));
}

}  // namespace
}  // namespace tavrel
