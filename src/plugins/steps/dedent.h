#pragma once
// The indentation removal applied to filled prompt templates (textwrap.dedent):
// lines of only spaces and tabs are emptied, then the longest run of spaces
// and tabs that every other non-empty line begins with is removed from each.
// A tab and a space are different characters.

#include <string>
#include <string_view>

namespace tavrel {

std::string dedent(std::string_view text);

}  // namespace tavrel
