// Ranking and the map: focus files and mentioned names pull the ranking
// their way, the map never exceeds its budget, and the same input gives the
// same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/repo_map/index_refresh.h"
#include "libs/repo_map/repo_map.h"
#include "libs/repo_map/repo_rank.h"
#include "libs/util/tokens/count_tokens.h"
#include "support/temp_dir.h"

namespace tavrel::repo_map {
namespace {

FileSymbols python_file(std::string path, std::vector<std::string> defines, std::vector<std::string> references) {
  FileSymbols f;
  f.path = std::move(path);
  f.language = "python";
  std::uint32_t line = 1;
  for (auto& name : defines) {
    f.definitions.push_back(Definition{name, "function", line, "def " + name + "():", {}});
    line += 3;
  }
  for (auto& name : references) f.references.push_back(NameCount{std::move(name), 1});
  return f;
}

// file_rank runs parallel to `files`, so the position of the path gives its rank. An unknown path
// is reported with ADD_FAILURE, since a fatal assertion cannot be used in a function that returns
// a value.
double rank_of(const std::vector<FileSymbols>& files, const Ranking& ranking, const std::string& path) {
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].path == path) return ranking.file_rank[i];
  ADD_FAILURE() << path << " not ranked";
  return 0;
}

// b.py is used by many files; a.py only by the one in focus.
std::vector<FileSymbols> workspace_with_a_popular_file() {
  std::vector<FileSymbols> files = {
      python_file("a.py", {"parse_header"}, {}),
      python_file("b.py", {"log_event"}, {}),
      python_file("focus.py", {"main"}, {"parse_header"}),
  };
  // Six files use log_event while one uses parse_header, so without a focus b.py ranks above a.py.
  for (int i = 0; i < 6; ++i) files.push_back(python_file("user" + std::to_string(i) + ".py", {}, {"log_event"}));
  return files;
}

TEST(RankRepository, FocusFilePullsTheRankingTowardsWhatItUses) {
  const auto files = workspace_with_a_popular_file();
  const Ranking plain = rank_repository(files, {});
  EXPECT_GT(rank_of(files, plain, "b.py"), rank_of(files, plain, "a.py"));

  // The first list of RankInput holds the files in focus, the second the names mentioned. With
  // focus.py in focus, its single reference to parse_header outweighs the six users of b.py.
  const Ranking focused = rank_repository(files, RankInput{{"focus.py"}, {}});
  EXPECT_GT(rank_of(files, focused, "a.py"), rank_of(files, focused, "b.py"));
  ASSERT_FALSE(focused.definitions.empty());
  EXPECT_EQ(files[focused.definitions[0].file].path, "a.py");
  // The focus file is in the chat already: none of its definitions is listed.
  for (const auto& d : focused.definitions) EXPECT_NE(files[d.file].path, "focus.py");
}

TEST(RankRepository, MentionedNameComesFirst) {
  const auto files = workspace_with_a_popular_file();
  // No file refers to "main", so the mention alone can bring it to the top.
  const Ranking ranking = rank_repository(files, RankInput{{}, {"main"}});
  ASSERT_FALSE(ranking.definitions.empty());
  const auto& top = ranking.definitions[0];
  EXPECT_EQ(files[top.file].definitions[top.definition].name, "main");
}

TEST(RankRepository, CommonNamesLinkLessThanSpecificOnes) {
  // Both x.py and y.py are named once by user.py; "get" is named by every
  // file, "tokenize_header" by user.py alone.
  std::vector<FileSymbols> files = {
      python_file("x.py", {"get"}, {}),
      python_file("y.py", {"tokenize_header"}, {"get"}),
      python_file("user.py", {}, {"get", "tokenize_header"}),
  };
  // Seven of the eight files now name "get": y.py, user.py and these five.
  for (int i = 0; i < 5; ++i) files.push_back(python_file("z" + std::to_string(i) + ".py", {}, {"get"}));
  const Ranking ranking = rank_repository(files, RankInput{{"user.py"}, {}});
  // user.py names both functions once, so equal counts alone would not favour y.py; the rarity of
  // its name must.
  EXPECT_GT(rank_of(files, ranking, "y.py"), rank_of(files, ranking, "x.py"));
}

TEST(RankRepository, OverloadsAreListedOnce) {
  const std::vector<FileSymbols> files = {python_file("value.h", {"Value", "Value", "set"}, {}),
                                          python_file("user.py", {}, {"Value", "set"})};
  const Ranking ranking = rank_repository(files, {});
  std::vector<std::string> listed;
  for (const auto& d : ranking.definitions)
    listed.push_back(files[d.file].path + ":" + std::to_string(files[d.file].definitions[d.definition].line));
  // Sorting takes the rank order out of the comparison, as this test is about which definitions
  // are listed.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"value.h:1", "value.h:7"}));
}

TEST(FitRepoMap, NeverExceedsTheBudgetAndGrowsWithIt) {
  std::vector<FileSymbols> files;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> defs, refs;
    for (int j = 0; j < 5; ++j) defs.push_back("function_" + std::to_string(i) + "_" + std::to_string(j));
    // Links the files in a ring: module 0 uses module 1, and module 39 wraps round to
    // function_0_0.
    refs.push_back("function_" + std::to_string((i + 1) % 40) + "_0");
    files.push_back(python_file("pkg/module_" + std::to_string(i) + ".py", defs, refs));
  }
  const Ranking ranking = rank_repository(files, {});
  std::size_t previous = 0;
  // The budgets must stay in ascending order, because each count of definitions shown is compared
  // with the one before.
  for (std::int64_t budget : {0, 1, 7, 20, 64, 256, 1024, 100000}) {
    const RepoMap map = fit_repo_map(files, ranking, MapOptions{budget, "gpt-4"});
    EXPECT_LE(map.tokens, budget);
    // The reported number has to be the count for the final text, headings included, and not an
    // estimate.
    EXPECT_EQ(map.tokens, count_tokens("gpt-4", map.text)) << budget;
    std::size_t shown = 0;
    for (const auto& f : map.files) shown += f.definitions.size();
    EXPECT_GE(shown, previous) << budget;
    previous = shown;
    if (budget == 100000) {
      // 40 files with 5 functions each: at this budget nothing may be left out.
      EXPECT_EQ(shown, 200u);
    }
  }
  EXPECT_EQ(fit_repo_map(files, ranking, MapOptions{0, "gpt-4"}).text, "");
}

TEST(RenderRepoMap, GroupsByFileInLineOrderWithTheClass) {
  FileSymbols shapes;
  shapes.path = "src/shapes.py";
  // The last member is the enclosing class. It is printed in brackets before "area", but not
  // before "Shape.size", whose signature names the class already.
  shapes.definitions = {{"Shape", "class", 2, "class Shape:", {}},
                        {"area", "function", 3, "def area(self, scale):", "Shape"},
                        {"Shape.size", "function", 9, "def Shape.size():", "Shape"}};
  Ranking ranking;
  ranking.file_rank = {1.0};
  ranking.definitions = {{0, 1, 0.5}, {0, 0, 0.4}, {0, 2, 0.1}};
  EXPECT_EQ(render_repo_map({shapes}, ranking, 3).text,
            "src/shapes.py\n"
            "  2: class Shape:\n"
            "  3: (Shape) def area(self, scale):\n"
            "  9: def Shape.size():\n");
  // The last argument is how many definitions to take from the top of the ranking. With 1 that is
  // area, and its class is still named although the line of Shape is not shown.
  EXPECT_EQ(render_repo_map({shapes}, ranking, 1).text, "src/shapes.py\n  3: (Shape) def area(self, scale):\n");
}

TEST(FitRepoMap, SameWorkspaceGivesTheSameBytes) {
  testing::TempDir workspace;
  workspace.put("core/index.py", "class Index:\n    def add(self, item):\n        store(item)\n");
  workspace.put("core/store.py", "def store(item):\n    write(item)\ndef write(item):\n    pass\n");
  workspace.put("app/main.py", "from core.index import Index\ndef main():\n    Index().add(1)\n");
  workspace.put("web/app.ts", "export function render(): void { draw(); }\nfunction draw() {}\n");
  workspace.put("README.md", "Index and store explained.\n");
  std::string texts[2];
  for (std::string& text : texts) {
    // Store, index and parser are new in each round, so the second text cannot simply repeat state
    // kept from the first; just the workspace is shared.
    testing::TempDir store;
    RepoIndex index(store / "map.sqlite3");
    TagsParser parser;
    refresh_index(index, workspace.path().string(), parser);
    const auto files = index.load(workspace_key(workspace.path().string()));
    const Ranking ranking = rank_repository(files, RankInput{{"app/main.py"}, {"store"}});
    text = fit_repo_map(files, ranking, MapOptions{}).text;
  }
  EXPECT_EQ(texts[0], texts[1]);
  // The mentioned "store" is defined in core/store.py, so that file must have a heading, while the
  // focus file app/main.py must not appear at all.
  EXPECT_NE(texts[0].find("core/store.py\n"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("app/main.py"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace tavrel::repo_map
