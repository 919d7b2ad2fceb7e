#pragma once
// Percent-encoding of a URL's path segment or query value.

#include <string>
#include <string_view>

namespace tavrel {

// Every byte but ASCII letters, digits and "-_.~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace tavrel
