#pragma once
// Paths named by a model's function call are outside input: a prompt hidden
// in a file could make the model name any path. They are resolved against the
// workspace folder and refused when they leave it.

#include <string>

namespace tavrel {

// The absolute, normalised path of `path` inside `workspace` (a relative path
// is taken from the workspace folder). Throws TavrelCustomException naming the
// path when it is empty, lies outside the workspace folder (an absolute path
// elsewhere, ".." climbing out, or a link on the way pointing out) or names
// the workspace folder itself, and when there is no workspace folder.
std::string resolve_inside_workspace(const std::string& workspace, const std::string& path);

}  // namespace tavrel
