#pragma once
// Small text clean-ups shared by the steps: the indentation common to a block
// of code, and a model's short answer freed of quotes and escapes.

#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

// The text without the indentation all its non-blank lines share, and that
// indentation. Lines come back joined with LF, without a final line break;
// when the lines share no indentation the text comes back unchanged.
std::pair<std::string, std::string> dedent_and_get_common_whitespace(std::string_view s);

// Trims, turns curly quotes straight, undoes \" \' \n \t and \\ escapes, and
// drops one pair of surrounding quotes.
std::string remove_quotes_and_escapes(std::string_view output);

// What follows the last '/' of a path; the whole path when it has none.
inline std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tavrel
