#include "libs/util/workspace/output_cap.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavrel::workspace {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the head to keep: at most `bytes` bytes and `lines` lines, ending
// after an LF when one lies in reach, else at a code point boundary.
std::size_t head_length(std::string_view s, std::size_t bytes, std::size_t lines) {
  std::size_t end = std::min(bytes, s.size());
  std::size_t count = 0, last_lf = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    if (s[i] != '\n') continue;
    last_lf = i;
    if (++count == lines) break;
  }
  if (last_lf != std::string_view::npos && (count == lines || end < s.size())) return last_lf + 1;
  while (end > 0 && end < s.size() && continuation(s[end])) --end;
  return end;
}

// Start of the tail to keep, by the same rules read from the end.
std::size_t tail_start(std::string_view s, std::size_t bytes, std::size_t lines) {
  const std::size_t floor = s.size() > bytes ? s.size() - bytes : 0;
  // The final LF ends the last line rather than starting one.
  std::size_t i = s.size();
  if (i > 0 && s[i - 1] == '\n') --i;
  std::size_t count = 0, first_start = std::string_view::npos;
  while (i > floor) {
    --i;
    if (s[i] != '\n') continue;
    if (i + 1 < floor) break;
    first_start = i + 1;
    if (++count == lines) break;
  }
  if (first_start != std::string_view::npos && (count == lines || floor > 0)) return first_start;
  std::size_t start = floor;
  while (start < s.size() && continuation(s[start])) ++start;
  return start;
}

}  // namespace

std::string cap_output(std::string_view output, const OutputCap& cap) {
  const std::size_t line_count =
      static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) +
      (!output.empty() && output.back() != '\n' ? 1 : 0);
  if (output.size() <= cap.max_bytes && line_count <= cap.max_lines) return std::string(output);
  const std::size_t head = head_length(output, cap.max_bytes / 2, std::max<std::size_t>(cap.max_lines / 2, 1));
  std::size_t tail = tail_start(output, cap.max_bytes / 2, std::max<std::size_t>(cap.max_lines / 2, 1));
  tail = std::max(tail, head);
  const std::string_view middle = output.substr(head, tail - head);
  const std::size_t cut_lines = static_cast<std::size_t>(std::count(middle.begin(), middle.end(), '\n'));
  std::string out(output.substr(0, head));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[... {} line{} ({} bytes) cut from the middle of the output ...]\n", cut_lines,
                     cut_lines == 1 ? "" : "s", middle.size());
  out += output.substr(tail);
  return out;
}

}  // namespace tavrel::workspace
