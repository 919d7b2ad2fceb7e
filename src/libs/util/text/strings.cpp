#include "libs/util/text/strings.h"

#include <vector>

#include "libs/util/text/unicode.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace {

// The longest start `a` shares with `b`, byte for byte; indentation is
// whitespace, so a shared start never ends inside a multi-byte character of
// both unless the characters are equal.
std::string_view common_start(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  // Do not cut a multi-byte character in two.
  while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80) --n;
  return a.substr(0, n);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at).append(to);
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::pair<std::string, std::string> dedent_and_get_common_whitespace(std::string_view s) {
  const std::vector<std::string_view> lines = split_lines(s);
  if (lines.empty()) return {"", ""};
  // A blank first line counts as all indentation.
  std::string_view common = lines[0].substr(0, lines[0].size() - lstrip_utf8(lines[0]).size());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_blank_utf8(lines[i])) continue;
    const std::string_view shared = common_start(common, lines[i]);
    if (shared.size() == common.size()) continue;
    common = shared;
    if (common.empty()) return {std::string(s), ""};
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    // Non-blank lines all begin with `common`; blank ones lose what they share of it.
    out.append(lines[i].substr(common_start(common, lines[i]).size()));
  }
  return {std::move(out), std::string(common)};
}

std::string remove_quotes_and_escapes(std::string_view output) {
  std::string s(strip_utf8(output));
  replace_all(s, "\u201c", "\"");
  replace_all(s, "\u201d", "\"");
  replace_all(s, "\u2018", "'");
  replace_all(s, "\u2019", "'");
  replace_all(s, "\\\"", "\"");
  replace_all(s, "\\'", "'");
  replace_all(s, "\\n", "\n");
  replace_all(s, "\\t", "\t");
  replace_all(s, "\\\\", "\\");
  if (!s.empty() && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    // One character cut from each end; a lone quote leaves nothing.
    s = s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
  }
  return s;
}

}  // namespace tavrel
