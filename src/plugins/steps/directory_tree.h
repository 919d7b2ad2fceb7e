#pragma once
// The folder tree a model reads before it adds files: one line per entry,
// drawn with box characters, hidden entries left out.

#include <string>

namespace tavrel {

// The tree of `root`, its entries sorted by name ignoring case. Folders at
// depth below `depth_limit` are opened; the ones at the limit are listed but
// not opened. Every line ends with a newline. Throws
// std::filesystem::filesystem_error when a folder cannot be read.
std::string display_tree(const std::string& root, int depth_limit = 2, bool show_hidden = false);

}  // namespace tavrel
