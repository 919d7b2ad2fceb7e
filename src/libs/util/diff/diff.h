#pragma once
// Turning two versions of a text into FileEdits the IDE applies one after
// another, and applying a FileEdit to a text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/filesystem_edits.h"

namespace tavrel {

// The text after `edit`, with LF line ends throughout.
std::string apply_edit_to_str(std::string_view s, const FileEdit& edit);

// Edits that, applied in order, turn `original` into `updated`: one at a
// time, each positioned in the text the edits before it produced. Throws
// std::runtime_error("Max iterations reached") past 1000 edits.
std::vector<FileEditPtr> calculate_diff2(const std::string& filepath, std::string_view original,
                                         std::string_view updated);

}  // namespace tavrel
