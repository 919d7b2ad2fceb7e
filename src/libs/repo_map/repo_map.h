#pragma once
// The repository map a model is shown: the best-ranked files with their
// best-ranked definitions' signature lines, fitted to a token budget with
// the exact token counter. The same files and input give the same bytes.
//
//   src/shapes.py
//     2: class Shape:
//     3: (Shape) def area(self, scale):

#include <cstdint>
#include <string>
#include <vector>

#include "libs/repo_map/repo_index.h"
#include "libs/repo_map/repo_rank.h"

namespace tavrel::repo_map {

inline constexpr std::int64_t kDefaultMapTokens = 1024;

struct MapOptions {
  std::int64_t max_tokens = kDefaultMapTokens;
  // The model whose tokens are counted.
  std::string model = "gpt-4";
};

struct MapFile {
  std::size_t file = 0;                  // index into the files
  std::vector<std::size_t> definitions;  // indexes into its definitions, in line order
};

struct RepoMap {
  std::string text;  // empty when not even one entry fits
  std::int64_t tokens = 0;
  std::vector<MapFile> files;  // in the order shown
};

// The text of the first `count` ranked definitions: grouped by file, files
// in the order of their rank, definitions in line order.
RepoMap render_repo_map(const std::vector<FileSymbols>& files, const Ranking& ranking, std::size_t count);

// The most ranked definitions whose map fits max_tokens (binary search on
// their number); never more than the budget.
RepoMap fit_repo_map(const std::vector<FileSymbols>& files, const Ranking& ranking, const MapOptions& options);

}  // namespace tavrel::repo_map
