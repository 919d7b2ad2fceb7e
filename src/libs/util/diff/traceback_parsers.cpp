#include "libs/util/diff/traceback_parsers.h"

#include <vector>

#include "libs/util/text/unicode.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace {
std::optional<std::string> from_last(std::string_view output, std::string_view marker) {
  const std::size_t at = output.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(marker) + std::string(output.substr(at + marker.size()));
}
}  // namespace

std::optional<std::string> get_python_traceback(std::string_view output) {
  if (auto tb = from_last(output, PYTHON_TRACEBACK_PREFIX)) return tb;
  return from_last(output, "SyntaxError");
}

std::optional<std::string> get_javascript_traceback(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // The second part of the line cut at every ":" must begin with a space.
    if (colon + 1 >= line.size() || line[colon + 1] != ' ') continue;
    if (!strip_utf8(lines[i + 1]).starts_with("at")) continue;
    // The listing starts at the first line equal to this one, which may come earlier.
    std::size_t first = 0;
    while (lines[first] != line) ++first;
    std::vector<std::string_view> rest(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    return join(rest, "\n");
  }
  return std::nullopt;
}

}  // namespace tavrel
