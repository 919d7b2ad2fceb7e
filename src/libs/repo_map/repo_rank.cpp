#include "libs/repo_map/repo_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrel::repo_map {

namespace {

constexpr double kDamping = 0.85;
constexpr int kMaxIterations = 100;
// Change of the whole rank vector (it sums to 1) below which the order of
// files no longer moves.
constexpr double kConverged = 1e-7;
// A mentioned name weighs this much more on every edge it makes.
constexpr double kMentionBoost = 10.0;
// The least weight a name common to every file keeps.
constexpr double kMinSpecificity = 0.05;
// A name defined in more files than this ("main", "get") links nothing:
// split among them it says next to nothing, and it would cost an edge per
// definer for every file that uses it.
constexpr std::size_t kMaxDefiners = 50;

struct Edge {
  std::size_t to;
  double weight;
};

struct NameInfo {
  std::vector<std::size_t> definers;  // each file once, in file order
  std::size_t occurrences = 0;        // files defining or referencing it
  std::size_t last_file = SIZE_MAX;   // the last file counted in occurrences
  double specificity = 0;
  bool mentioned = false;
};

// A reference that makes edges: its name and the weight of each edge.
struct Link {
  const NameInfo* name;
  std::string_view text;
  double weight;
};

}  // namespace

Ranking rank_repository(const std::vector<FileSymbols>& files, const RankInput& input) {
  Ranking ranking;
  const std::size_t n = files.size();
  if (n == 0) return ranking;

  std::unordered_map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < n; ++i) index_of.emplace(files[i].path, i);
  std::vector<char> focus(n, 0);
  for (const std::string& path : input.focus_files)
    if (auto it = index_of.find(path); it != index_of.end()) focus[it->second] = 1;

  std::unordered_map<std::string_view, NameInfo> names;
  auto count = [&](std::string_view name, std::size_t file) -> NameInfo& {
    NameInfo& info = names[name];
    if (info.last_file != file) {
      info.last_file = file;
      ++info.occurrences;
    }
    return info;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (const Definition& d : files[i].definitions) {
      NameInfo& info = count(d.name, i);
      if (info.definers.empty() || info.definers.back() != i) info.definers.push_back(i);
    }
    for (const NameCount& r : files[i].references) count(r.name, i);
  }
  // A name few files use says more about who depends on whom than one all
  // of them use ("get", "size"); a name defined in many files says less
  // about each of them.
  for (auto& [name, info] : names) {
    const double share = static_cast<double>(info.occurrences) / static_cast<double>(n + 1);
    info.specificity = std::max(kMinSpecificity, -std::log(share));
  }
  for (const std::string& m : input.mentions)
    if (auto it = names.find(m); it != names.end()) it->second.mentioned = true;

  // Each file's references that make edges, with their weight, and the
  // edges merged by target in target order.
  std::vector<std::vector<Link>> links(n);
  std::vector<std::vector<Edge>> out(n);
  std::vector<double> out_weight(n, 0.0);
  std::vector<Edge> edges;
  for (std::size_t from = 0; from < n; ++from) {
    edges.clear();
    for (const NameCount& r : files[from].references) {
      const auto it = names.find(r.name);
      const NameInfo& info = it->second;
      if (info.definers.empty() || info.definers.size() > kMaxDefiners) continue;
      const bool self = std::binary_search(info.definers.begin(), info.definers.end(), from);
      const std::size_t others = info.definers.size() - (self ? 1 : 0);
      if (others == 0) continue;
      double w = std::sqrt(static_cast<double>(r.count)) * info.specificity / static_cast<double>(others);
      if (info.mentioned) w *= kMentionBoost;
      links[from].push_back(Link{&info, it->first, w});
      for (std::size_t to : info.definers)
        if (to != from) edges.push_back(Edge{to, w});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.to < b.to; });
    for (const Edge& e : edges) {
      if (!out[from].empty() && out[from].back().to == e.to) {
        out[from].back().weight += e.weight;
      } else {
        out[from].push_back(e);
      }
      out_weight[from] += e.weight;
    }
  }

  // Where a random walk restarts: the focus files and the files defining a
  // mentioned name; every file alike when there are none.
  std::vector<double> restart(n, 0.0);
  double restart_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double r = focus[i] ? 1.0 : 0.0;
    for (const Definition& d : files[i].definitions)
      if (names.find(d.name)->second.mentioned) {
        r += 1.0;
        break;
      }
    restart[i] = r;
    restart_sum += r;
  }
  if (restart_sum == 0) {
    std::fill(restart.begin(), restart.end(), 1.0);
    restart_sum = static_cast<double>(n);
  }
  for (double& r : restart) r /= restart_sum;

  std::vector<double> rank = restart;
  std::vector<double> next(n);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    double dangling = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (out_weight[i] == 0) dangling += rank[i];
    for (std::size_t i = 0; i < n; ++i) next[i] = (1 - kDamping + kDamping * dangling) * restart[i];
    for (std::size_t from = 0; from < n; ++from) {
      if (out_weight[from] == 0) continue;
      const double share = kDamping * rank[from] / out_weight[from];
      for (const Edge& e : out[from]) next[e.to] += share * e.weight;
    }
    double change = 0;
    for (std::size_t i = 0; i < n; ++i) change += std::fabs(next[i] - rank[i]);
    rank.swap(next);
    if (change < kConverged) break;
  }
  ranking.file_rank = rank;

  // A definition's score: the rank that flows into its file through its
  // name. A mentioned name's definitions come first.
  std::vector<std::unordered_map<std::string_view, double>> inflow(n);  // by defining file, by name
  for (std::size_t from = 0; from < n; ++from) {
    if (out_weight[from] == 0) continue;
    const double share = rank[from] / out_weight[from];
    for (const Link& link : links[from])
      for (std::size_t to : link.name->definers)
        if (to != from) inflow[to][link.text] += share * link.weight;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (focus[i]) continue;
    // Overloads and repeated declarations of a name in one file show once,
    // at the first.
    std::unordered_set<std::string_view> listed;
    for (std::size_t d = 0; d < files[i].definitions.size(); ++d) {
      const std::string_view name = files[i].definitions[d].name;
      if (!listed.insert(name).second) continue;
      double score = 0;
      if (auto it = inflow[i].find(name); it != inflow[i].end()) score = it->second;
      if (names.find(name)->second.mentioned) score += 1.0;
      ranking.definitions.push_back(RankedDefinition{i, d, score});
    }
  }
  auto better = [&](const RankedDefinition& a, const RankedDefinition& b) {
    if (a.score != b.score) return a.score > b.score;
    if (rank[a.file] != rank[b.file]) return rank[a.file] > rank[b.file];
    if (a.file != b.file) return files[a.file].path < files[b.file].path;
    return a.definition < b.definition;
  };
  // Only the best are ever shown: the rest stay unordered and are dropped.
  if (ranking.definitions.size() > kMaxRankedDefinitions) {
    std::nth_element(ranking.definitions.begin(), ranking.definitions.begin() + kMaxRankedDefinitions,
                     ranking.definitions.end(), better);
    ranking.definitions.resize(kMaxRankedDefinitions);
  }
  std::sort(ranking.definitions.begin(), ranking.definitions.end(), better);
  return ranking;
}

}  // namespace tavrel::repo_map
