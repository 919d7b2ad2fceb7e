// tavrel-tool repo-map: the repository map of a workspace, as a model would
// be shown it, for scripts and benchmarks. The index is brought up to date
// first (only changed files are parsed).
#include <charconv>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "libs/repo_map/index_refresh.h"
#include "libs/repo_map/repo_index.h"
#include "libs/repo_map/repo_map.h"
#include "libs/repo_map/repo_rank.h"
#include "libs/util/text/json_writer.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

// Turns command-line arguments into a printed repository map. The arguments are parsed into one
// structure, focus files are rewritten to the index's path form, and the index is refreshed before
// its files are loaded, ranked and fitted to the token budget. The result goes to standard output
// as plain text or as one JSON object. Messages go to standard error, with status 2 for wrong
// arguments and 1 for a failed run.
constexpr const char* kRepoMapUsage =
    "WORKSPACE [--focus FILE]... [--mention NAME]... [--tokens N] [--json] [--index FILE] [--model NAME]";

// An empty workspace means none was given, which the parser rejects; an empty index selects the
// default index file.
struct RepoMapArgs {
  std::string workspace;
  repo_map::RankInput rank;
  repo_map::MapOptions map;
  bool json = false;
  std::string index;
};

// Kept apart from other exceptions so that the usage text and status 2 go with argument mistakes
// alone.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options and the workspace may come in any order. A repeated --focus or --mention adds to its
// list, while a repeated single-value option keeps the last value.
RepoMapArgs parse_repo_map_args(const std::vector<std::string>& args) {
  RepoMapArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances the loop's own index, so the value is not read again as an argument: with --focus
    // at 2, the value is at 3 and the loop goes on at 4.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--focus") {
      out.rank.focus_files.push_back(value());
    } else if (a == "--mention") {
      out.rank.mentions.push_back(value());
    } else if (a == "--tokens") {
      const std::string& v = value();
      std::int64_t n = 0;
      const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The end check refuses text that is a number just at its start: "12k" stops at the k. Empty
      // and overflowing text set the error, and -5 fails the sign test; 0 is accepted.
      if (error != std::errc() || end != v.data() + v.size() || n < 0)
        throw UsageError("--tokens takes a whole number of tokens, not \"" + v + "\"");
      out.map.max_tokens = n;
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--index") {
      out.index = value();
    } else if (a == "--model") {
      out.map.model = value();
    } else if (a.starts_with("--")) {
      throw UsageError("unknown option " + a);
    } else if (out.workspace.empty()) {
      out.workspace = a;
    } else {
      throw UsageError("one workspace only (got \"" + out.workspace + "\" and \"" + a + "\")");
    }
  }
  if (out.workspace.empty()) throw UsageError("the workspace folder is missing");
  return out;
}

// A focus file named by an absolute path inside the workspace becomes
// relative to it, as the index holds paths.
std::string relative_to(const std::string& key, const std::string& path) {
  // A relative path is taken as relative to the workspace, not to the current folder, and just
  // tidied: "./src/../a.cpp" becomes "a.cpp".
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return p.lexically_normal().string();
  const std::string normal = repo_map::workspace_key(path);
  // The slash test keeps sibling folders out: with the key "/work/app", "/work/app2/x.cpp" is no
  // match, while "/work/app/src/x.cpp" gives "src/x.cpp".
  if (normal.size() > key.size() && normal.starts_with(key) && normal[key.size()] == '/')
    return normal.substr(key.size() + 1);
  // A path outside the workspace is passed on unchanged.
  return path;
}

int repo_map_program(const std::vector<std::string>& argv) {
  RepoMapArgs args;
  try {
    args = parse_repo_map_args(argv);
  } catch (const UsageError& e) {
    std::cerr << "tavrel-tool repo-map: " << e.what() << "\nusage: tavrel-tool repo-map " << kRepoMapUsage << "\n";
    return 2;
  }
  try {
    std::error_code error;
    // The error_code form returns false instead of throwing, so a folder that is absent or
    // unreadable gets the same message as a plain file.
    if (!std::filesystem::is_directory(args.workspace, error)) {
      std::cerr << "tavrel-tool repo-map: the workspace folder " << args.workspace << " cannot be opened\n";
      return 1;
    }
    // The same key must serve the focus paths, the refresh and the load, since it is what
    // identifies this workspace in the index.
    const std::string key = repo_map::workspace_key(args.workspace);
    for (std::string& focus : args.rank.focus_files) focus = relative_to(key, focus);

    repo_map::RepoIndex index(args.index.empty() ? repo_map::default_repo_index_path() : args.index);
    repo_map::TagsParser parser;
    // Has to come before the load, which would otherwise return the files as they stood at the
    // last refresh.
    const repo_map::RefreshStats stats = repo_map::refresh_index(index, key, parser);
    const auto files = index.load(key);
    // Ranks and map entries refer to files by position in this vector, so it must stay unchanged
    // until the output is written.
    const repo_map::Ranking ranking = repo_map::rank_repository(files, args.rank);
    const repo_map::RepoMap map = repo_map::fit_repo_map(files, ranking, args.map);

    if (!args.json) {
      std::cout << map.text << std::flush;
      return 0;
    }
    boost::json::array shown;
    for (const repo_map::MapFile& f : map.files) {
      boost::json::array definitions;
      for (std::size_t d : f.definitions) {
        // The map holds positions, not copies: f.file picks the file and d the definition within
        // it.
        const repo_map::Definition& def = files[f.file].definitions[d];
        definitions.push_back(boost::json::object{{"name", def.name},
                                                  {"kind", def.kind},
                                                  {"line", def.line},
                                                  {"signature", def.signature},
                                                  {"scope", def.scope}});
      }
      shown.push_back(boost::json::object{
          {"path", files[f.file].path}, {"rank", ranking.file_rank[f.file]}, {"definitions", std::move(definitions)}});
    }
    boost::json::object out{
        {"workspace", key},
        {"tokens", map.tokens},
        {"text", map.text},
        {"files", std::move(shown)},
        {"indexed",
         boost::json::object{{"files", stats.files},
                             {"read", stats.read},
                             {"parsed", stats.parsed},
                             {"removed", stats.removed},
                             {"truncated", stats.truncated}}},
    };
    // Written as a single line, like the answers of the line-based commands.
    std::cout << to_json_text(out) << '\n' << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavrel-tool repo-map: " << e.what() << "\n";
    return 1;
  }
}

// Registered as a program, so it receives the arguments after its name and its return value
// becomes the exit status.
const ToolProgram repo_map_command("repo-map", kRepoMapUsage, repo_map_program);

}  // namespace
}  // namespace tavrel::tool
