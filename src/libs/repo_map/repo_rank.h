#pragma once
// Ranking a workspace's files and definitions for the map: a graph with an
// edge from each file that references a name to the files that define it,
// weighted by how specific the name is, ranked by PageRank personalised
// towards the files in focus and the identifiers the user mentioned.

#include <cstddef>
#include <string>
#include <vector>

#include "libs/repo_map/repo_index.h"

namespace tavrel::repo_map {

struct RankInput {
  std::vector<std::string> focus_files;  // relative paths
  std::vector<std::string> mentions;     // identifiers
};

struct RankedDefinition {
  std::size_t file = 0;        // index into the files ranked
  std::size_t definition = 0;  // index into that file's definitions
  double score = 0;
};

struct Ranking {
  std::vector<double> file_rank;  // by file index; sums to 1 (0 when no files)
  // The best kMaxRankedDefinitions, best first; ties by file rank, then
  // path, then line. Definitions of focus files are left out: those files
  // are already in the chat. A name defined twice in one file (overloads)
  // is listed once, at the first.
  std::vector<RankedDefinition> definitions;
};

// More than a map of any budget shows.
inline constexpr std::size_t kMaxRankedDefinitions = 4000;

// Deterministic: the same files and input give the same ranking, bit for bit.
Ranking rank_repository(const std::vector<FileSymbols>& files, const RankInput& input);

}  // namespace tavrel::repo_map
