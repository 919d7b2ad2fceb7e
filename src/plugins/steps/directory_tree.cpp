#include "plugins/steps/directory_tree.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Entry {
  fs::path path;
  std::string name;
  std::string folded;  // the name in lower case, the sort key
  bool is_folder;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Entry> listed_entries(const fs::path& folder, bool show_hidden) {
  std::vector<Entry> entries;
  for (const auto& item : fs::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    if (!show_hidden && name.starts_with(".")) continue;
    std::error_code ec;  // a broken link is listed as a file
    bool is_folder = fs::is_directory(item.path(), ec);
    entries.push_back({item.path(), name, lower(name), is_folder});
  }
  // The name breaks ties between names equal but for case, so the order
  // does not depend on the order the folder happens to list them in.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
  });
  return entries;
}

// `prefix` holds one piece per ancestor below the root, outermost first.
void add_entries(const fs::path& folder, int depth, int depth_limit, bool show_hidden, const std::string& prefix,
                 std::string& out) {
  std::vector<Entry> entries = listed_entries(folder, show_hidden);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const bool last = i + 1 == entries.size();
    out += prefix;
    out += last ? "└── " : "├── ";
    out += e.name;
    if (e.is_folder) out += "/";
    out += "\n";
    if (e.is_folder && depth + 1 < depth_limit)
      add_entries(e.path, depth + 1, depth_limit, show_hidden, prefix + (last ? "    " : "│   "), out);
  }
}

}  // namespace

std::string display_tree(const std::string& root, int depth_limit, bool show_hidden) {
  fs::path folder = fs::path(root).lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
    folder = folder.parent_path();  // "proj/" names the folder "proj"
  if (!fs::is_directory(folder))
    throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
  std::string out = folder.filename().string() + "/\n";
  add_entries(folder, 0, depth_limit, show_hidden, "", out);
  return out;
}

}  // namespace tavrel
