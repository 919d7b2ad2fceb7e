#pragma once
// The ndiff listing of two lists of lines, line for line what Python's
// difflib.ndiff(a, b) writes: "- ", "+ ", "  " and "? " hint lines, with
// spaces and tabs as junk in the comparison within a changed line.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

std::vector<std::string> ndiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<std::string> ndiff(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavrel
