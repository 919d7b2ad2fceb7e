#include "client/transcript.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavrel::client {

namespace {

// The error texts are often whole tracebacks; the message is at their end.
constexpr std::size_t kErrorLinesShown = 6;

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < s.size()) out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  while (!out.empty() && out.back().find_first_not_of(" \t\r") == std::string_view::npos) out.pop_back();
  return out;
}

}  // namespace

std::string format_entry_error(const Style& style, std::size_t index, const NodeView& node,
                               const std::string& indent) {
  std::string out = indent + style.red(style.bold("Error: " + node.error_title.value_or(""))) + "\n";
  auto lines = lines_of(node.error_text);
  if (!lines.empty() && lines.size() == 1 && lines.front() == node.error_title.value_or("")) lines.clear();
  const std::size_t first = lines.size() > kErrorLinesShown ? lines.size() - kErrorLinesShown : 0;
  if (first > 0) out += indent + "  " + style.dim("...") + "\n";
  for (std::size_t i = first; i < lines.size(); ++i) out += indent + "  " + style.red(lines[i]) + "\n";
  out += indent + style.dim(fmt::format("Type :retry {0} to run it again, or :delete {0} to drop it.", index)) +
         "\n";
  return out;
}

std::string Transcript::indent(std::int64_t depth) const {
  return std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(depth, 0, 20)) * 2, ' ');
}

void Transcript::new_line(std::string& out) {
  if (!at_line_start_) {
    out += '\n';
    at_line_start_ = true;
  }
}

void Transcript::body(std::string& out, std::string_view text, std::int64_t depth) {
  const std::string pad = answer_only_ ? std::string() : indent(depth) + "    ";
  for (char c : text) {
    if (at_line_start_ && c != '\n') out += pad;
    out += c;
    at_line_start_ = c == '\n';
  }
}

TranscriptText Transcript::update(const StateView& state) {
  TranscriptText text;
  if (state.timeline.size() < memo_.size()) {
    // Cleared, or entries popped: what is left is printed anew from its start.
    if (!answer_only_) {
      new_line(text.out);
      text.out += style_.dim(state.timeline.empty() ? "(history cleared)" : "(history changed)") + "\n";
    }
    memo_.resize(state.timeline.size());
    open_ = -1;
  }
  if (memo_.size() < state.timeline.size()) memo_.resize(state.timeline.size());
  for (std::size_t i = 0; i < state.timeline.size(); ++i) {
    if (answer_only_) {
      answer_entry(i, state.timeline[i], text);
    } else {
      entry(i, state.timeline[i], text);
    }
  }
  return text;
}

void Transcript::entry(std::size_t index, const NodeView& node, TranscriptText& text) {
  Memo& m = memo_[index];
  std::string& out = text.out;
  const std::string pad = indent(node.depth);
  const std::string tag = style_.dim(fmt::format("[{}]", index));
  if (!m.seen || (m.name != node.name && !m.header)) {
    m = Memo{};
    m.seen = true;
    m.name = node.name;
  }
  if (node.hide && !m.header) return;
  if (node.deleted) {
    if (m.header && !m.deleted) {
      new_line(out);
      out += pad + style_.dim(fmt::format("[{}] deleted", index)) + "\n";
      if (open_ == static_cast<std::int64_t>(index)) open_ = -1;
    }
    m.deleted = true;
    m.header = true;  // a deleted entry that was never shown stays unshown
    return;
  }
  if (!m.header) {
    m.header = true;
    m.active = node.active;
    new_line(out);
    if (node.user_input) {
      m.user_input = true;
      m.printed = node.description;
      out += pad + tag + " " + style_.bold(style_.cyan("> ")) + style_.bold(*node.user_input) + "\n";
      open_ = -1;
    } else {
      out += pad + tag + " " + style_.bold(node.name) + "\n";
      open_ = static_cast<std::int64_t>(index);
    }
  }
  // A retried entry loses its error and runs again.
  if (!node.error_title && !m.error.empty()) {
    new_line(out);
    out += pad + style_.dim(fmt::format("[{}] running {} again", index, node.name)) + "\n";
    m.error.clear();
    open_ = -1;
  }
  if (!m.user_input && node.description != m.printed) {
    if (m.printed.starts_with(node.description)) {
      // Cut back (trailing space trimmed at the end, say): nothing to add.
    } else if (node.description.starts_with(m.printed)) {
      const std::string_view grown = std::string_view(node.description).substr(m.printed.size());
      if (open_ != static_cast<std::int64_t>(index)) {
        new_line(out);
        out += pad + style_.dim(fmt::format("[{}] {} (continued)", index, node.name)) + "\n";
        open_ = static_cast<std::int64_t>(index);
      }
      body(out, grown, node.depth);
    } else if (!node.description.empty()) {
      // Rewritten rather than grown: shown again whole.
      new_line(out);
      out += pad + style_.dim(fmt::format("[{}] {} (updated)", index, node.name)) + "\n";
      body(out, node.description, node.depth);
      open_ = static_cast<std::int64_t>(index);
    }
    m.printed = node.description;
  }
  // A finished entry ends its line, so that nothing else continues it.
  if (!node.active && open_ == static_cast<std::int64_t>(index)) new_line(out);
  m.active = node.active;
  if (node.error_title) {
    const std::string key = *node.error_title + '\n' + node.error_text;
    if (key != m.error) {
      new_line(out);
      out += format_entry_error(style_, index, node, pad + "    ");
      m.error = key;
      open_ = -1;
    }
  }
}

void Transcript::answer_entry(std::size_t index, const NodeView& node, TranscriptText& text) {
  Memo& m = memo_[index];
  if (static_cast<std::int64_t>(index) < first_index_ || node.hide || node.deleted || node.user_input) return;
  if (m.printed.starts_with(node.description)) {
    m.printed = node.description;  // cut back: nothing to add
  } else if (!node.description.starts_with(m.printed)) {
    m.printed.clear();
  }
  if (node.description.size() > m.printed.size()) {
    if (open_ != static_cast<std::int64_t>(index)) {
      // Entries after the first are set apart by a blank line.
      if (answered_) {
        new_line(text.out);
        text.out += '\n';
      }
      open_ = static_cast<std::int64_t>(index);
    }
    body(text.out, std::string_view(node.description).substr(m.printed.size()), 0);
    m.printed = node.description;
    answered_ = true;
  }
  if (node.error_title) {
    const std::string key = *node.error_title + '\n' + node.error_text;
    if (key != m.error) {
      text.err += "Error: " + *node.error_title + "\n";
      for (auto line : lines_of(node.error_text)) text.err += "  " + std::string(line) + "\n";
      m.error = key;
    }
  }
}

}  // namespace tavrel::client
