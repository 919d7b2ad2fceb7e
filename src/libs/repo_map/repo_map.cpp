/*
 * Writes the best-ranked definitions out as text, grouped by file, and finds how many fit a token
 * limit. render_repo_map() lays out a given number of them, and fit_repo_map() calls it with
 * different numbers, counting the tokens of each result. The ranking refers to files and
 * definitions by index, so it must come from the same, unchanged `files`.
 */
#include "libs/repo_map/repo_map.h"

#include <algorithm>
#include <unordered_map>

#include "libs/repo_map/tags_parser.h"
#include "libs/util/tokens/count_tokens.h"

namespace tavrel::repo_map {

RepoMap render_repo_map(const std::vector<FileSymbols>& files, const Ranking& ranking, std::size_t count) {
  RepoMap map;
  count = std::min(count, ranking.definitions.size());
  std::unordered_map<std::size_t, std::size_t> slot;  // file -> index in map.files
  for (std::size_t i = 0; i < count; ++i) {
    const RankedDefinition& d = ranking.definitions[i];
    auto [it, inserted] = slot.try_emplace(d.file, map.files.size());
    if (inserted) map.files.push_back(MapFile{d.file, {}});
    map.files[it->second].definitions.push_back(d.definition);
  }
  // Sorting makes the indices in `slot` stale, so it has to wait until every definition is in its
  // group.
  std::sort(map.files.begin(), map.files.end(), [&](const MapFile& a, const MapFile& b) {
    const double ra = ranking.file_rank[a.file], rb = ranking.file_rank[b.file];
    return ra != rb ? ra > rb : files[a.file].path < files[b.file].path;
  });
  for (MapFile& f : map.files) {
    std::sort(f.definitions.begin(), f.definitions.end(), [&](std::size_t a, std::size_t b) {
      const auto& defs = files[f.file].definitions;
      return defs[a].line != defs[b].line ? defs[a].line < defs[b].line : a < b;
    });
    map.text += printable_text(files[f.file].path);
    map.text += '\n';
    for (std::size_t index : f.definitions) {
      const Definition& d = files[f.file].definitions[index];
      map.text += "  ";
      map.text += std::to_string(d.line);
      map.text += ": ";
      // The signature line shows the class only where it does not name it.
      if (!d.scope.empty() && d.signature.find(d.scope) == std::string::npos) {
        map.text += '(';
        map.text += printable_text(d.scope);
        map.text += ") ";
      }
      map.text += d.signature;
      map.text += '\n';
    }
  }
  return map;
}

RepoMap fit_repo_map(const std::vector<FileSymbols>& files, const Ranking& ranking, const MapOptions& options) {
  auto render = [&](std::size_t count) {
    RepoMap map = render_repo_map(files, ranking, count);
    map.tokens = count_tokens(options.model, map.text);
    return map;
  };
  RepoMap best;  // zero entries: empty text, zero tokens
  if (options.max_tokens <= 0) return best;
  // Binary search for the largest count that fits, taking it that more definitions need more
  // tokens. With 10 definitions it tries 5 first, then 8 if that fits or 2 if not.
  std::size_t low = 1;
  std::size_t high = ranking.definitions.size();
  while (low <= high) {
    const std::size_t mid = low + (high - low) / 2;
    RepoMap map = render(mid);
    if (map.tokens <= options.max_tokens) {
      best = std::move(map);
      low = mid + 1;
    } else {
      // `mid` is at least 1, so this cannot wrap below zero; without definitions the loop never
      // starts.
      high = mid - 1;
    }
  }
  return best;
}

}  // namespace tavrel::repo_map
