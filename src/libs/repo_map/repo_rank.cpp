#include "libs/repo_map/repo_rank.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavrel::repo_map {

namespace {

constexpr double kDamping = 0.85;
constexpr int kMaxIterations = 100;
constexpr double kConverged = 1e-10;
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
  const std::unordered_set<std::string_view> mentioned(input.mentions.begin(), input.mentions.end());

  // Who defines each name (each file once, in file order), and in how many
  // files each name occurs at all.
  std::unordered_map<std::string_view, std::vector<std::size_t>> definers;
  std::unordered_map<std::string_view, std::size_t> occurrences;
  for (std::size_t i = 0; i < n; ++i) {
    std::unordered_set<std::string_view> names;
    for (const Definition& d : files[i].definitions) {
      auto& list = definers[d.name];
      if (list.empty() || list.back() != i) list.push_back(i);
      names.insert(d.name);
    }
    for (const NameCount& r : files[i].references) names.insert(r.name);
    for (std::string_view name : names) ++occurrences[name];
  }
  // A name few files use says more about who depends on whom than one all
  // of them use ("get", "size"); a name defined in many files says less
  // about each of them.
  auto specificity = [&](std::string_view name) {
    const double share = static_cast<double>(occurrences[name]) / static_cast<double>(n + 1);
    return std::max(kMinSpecificity, -std::log(share));
  };

  // The weight of the edges a reference makes, and the files they go to;
  // zero when it makes none.
  auto reference_weight = [&](std::size_t from, const NameCount& r, const std::vector<std::size_t>*& targets) {
    auto it = definers.find(r.name);
    if (it == definers.end() || it->second.size() > kMaxDefiners) return 0.0;
    targets = &it->second;
    const bool self = std::binary_search(targets->begin(), targets->end(), from);
    const std::size_t others = targets->size() - (self ? 1 : 0);
    if (others == 0) return 0.0;
    double w = std::sqrt(static_cast<double>(r.count)) * specificity(r.name) / static_cast<double>(others);
    if (mentioned.contains(r.name)) w *= kMentionBoost;
    return w;
  };

  // The weighted edges, per file, merged by target in target order.
  std::vector<std::vector<Edge>> out(n);
  std::vector<double> out_weight(n, 0.0);
  for (std::size_t from = 0; from < n; ++from) {
    std::vector<Edge> edges;
    for (const NameCount& r : files[from].references) {
      const std::vector<std::size_t>* targets = nullptr;
      const double w = reference_weight(from, r, targets);
      if (w == 0) continue;
      for (std::size_t to : *targets)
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
      if (mentioned.contains(d.name)) {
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
    for (const NameCount& r : files[from].references) {
      const std::vector<std::size_t>* targets = nullptr;
      const double w = reference_weight(from, r, targets);
      if (w == 0) continue;
      for (std::size_t to : *targets)
        if (to != from) inflow[to][r.name] += share * w;
    }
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
      if (mentioned.contains(name)) score += 1.0;
      ranking.definitions.push_back(RankedDefinition{i, d, score});
    }
  }
  std::sort(ranking.definitions.begin(), ranking.definitions.end(),
            [&](const RankedDefinition& a, const RankedDefinition& b) {
              if (a.score != b.score) return a.score > b.score;
              if (rank[a.file] != rank[b.file]) return rank[a.file] > rank[b.file];
              if (a.file != b.file) return files[a.file].path < files[b.file].path;
              return a.definition < b.definition;
            });
  return ranking;
}

}  // namespace tavrel::repo_map
