/*
 * Turns successive snapshots of a session's state into text that is only ever appended to the
 * terminal. Transcript::update first brings its memos, one per timeline entry, to the new
 * timeline's length, then adds up the session's usage, then hands the nodes in index order to
 * entry or, in answer-only mode, to answer_entry. Those compare a node with its memo, print the
 * difference and update the memo, so a repeated state prints nothing twice. They share two pieces
 * of output state: which entry's text is still open to continuation, and whether the output stands
 * at a line start. The free functions reduce error texts to their messages for both modes.
 */
#include "client/transcript.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "client/inert_text.h"
#include "client/usage_line.h"

namespace tavrel::client {

namespace {

// The error texts are often whole tracebacks; the message is at their end.
constexpr std::size_t kErrorLinesShown = 6;

// The returned views point into `s`, which must outlive them. Blank lines at the end are dropped
// and those in the middle kept: "a\n\nb\n \n" gives "a", "" and "b".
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

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Outside angle brackets only letters, digits, '_' and ':' pass, so a sentence that merely
// mentions "std::" fails at its first space. Text inside the brackets is not checked. The test for
// "::" also guarantees that `s` is not empty when its front is read.
bool is_cpp_type_name(std::string_view s) {
  // "std::invalid_argument", "tavrel::TavrelCustomException",
  // "boost::wrapexcept<std::runtime_error>": qualified names only, so that a
  // script's own "ValueError" stays.
  if (s.find("::") == std::string_view::npos) return false;
  int angle = 0;
  for (char c : s) {
    if (c == '<') ++angle;
    else if (c == '>') --angle;
    else if (angle == 0 && !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return angle == 0 && (std::isalpha(static_cast<unsigned char>(s.front())) || s.front() == '_');
}

// "Caused by: std::runtime_error: disk full" becomes "Caused by: disk full". A line that is
// nothing but a type name leaves only its prefix, possibly empty, which error_message_lines then
// drops. Other lines come back unchanged.
std::string strip_cpp_type(std::string_view line) {
  std::string_view prefix;
  std::string_view rest = line;
  constexpr std::string_view caused = "Caused by: ";
  if (rest.starts_with(caused)) {
    prefix = rest.substr(0, caused.size());
    rest.remove_prefix(caused.size());
  }
  const auto colon = rest.find(": ");
  if (colon != std::string_view::npos && is_cpp_type_name(rest.substr(0, colon)))
    return std::string(prefix) + std::string(rest.substr(colon + 2));
  if (is_cpp_type_name(trim_view(rest))) return std::string(prefix);
  return std::string(line);
}

}  // namespace

// Works line by line with one bit of state, whether a trace is being skipped. The first line that
// is not a frame ends the trace and is itself treated as a message, so a traceback's closing
// "ValueError: ..." is kept.
std::vector<std::string> error_message_lines(std::string_view error_text, std::string_view title) {
  std::vector<std::string> out;
  bool in_trace = false;
  for (auto line : lines_of(error_text)) {
    // A stack trace of the server, or a Python traceback's frames: where it
    // failed is for the log; what failed is in the lines that follow.
    if (line.starts_with("Stack trace") || line.starts_with("Traceback (most recent call last)")) {
      in_trace = true;
      continue;
    }
    if (in_trace) {
      const auto first = line.find_first_not_of(' ');
      // A frame is an indented line, or one that starts with digits directly followed by '#', such
      // as "12# main". A blank line is no frame: it ends the trace and is dropped further down.
      const bool frame = first != std::string_view::npos &&
                         (first > 0 || (std::isdigit(static_cast<unsigned char>(line[first])) &&
                                        line.find('#') != std::string_view::npos &&
                                        line.find_first_not_of("0123456789", first) == line.find('#')));
      if (frame) continue;
      in_trace = false;
    }
    std::string cleaned = strip_cpp_type(line);
    if (trim_view(cleaned).empty() || trim_view(cleaned) == "Caused by:") continue;
    out.push_back(std::move(cleaned));
  }
  // The caller prints the title just above these lines, so a lone message that repeats it would
  // show twice.
  if (out.size() == 1 && trim_view(out.front()) == trim_view(title)) out.clear();
  return out;
}

std::string user_error_title(std::string_view title) {
  std::string t = strip_cpp_type(title);
  return trim_view(t).empty() ? std::string("The step failed") : t;
}

std::string format_entry_error(const Style& style, std::size_t index, const NodeView& node,
                               const std::string& indent) {
  const std::string title = user_error_title(node.error_title.value_or(""));
  std::string out = indent + style.red(style.bold("Error: " + inert_line(title))) + "\n";
  const auto lines = error_message_lines(node.error_text, title);
  const std::size_t first = lines.size() > kErrorLinesShown ? lines.size() - kErrorLinesShown : 0;
  if (first > 0) out += indent + "  " + style.dim("...") + "\n";
  for (std::size_t i = first; i < lines.size(); ++i) out += indent + "  " + style.red(inert_line(lines[i])) + "\n";
  out += indent + style.dim(fmt::format("Type :retry {0} to run it again, or :delete {0} to drop it.", index)) +
         "\n";
  return out;
}

// Two spaces per level, with the depth held to 0 to 20 because it comes from the server: a
// negative one gives no indent, and a huge one no more than 40 spaces.
std::string Transcript::indent(std::int64_t depth) const {
  return std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(depth, 0, 20)) * 2, ' ');
}

// Must come before any text that has to start its own line. Callers then append whole lines ending
// in a newline, which keeps at_line_start_ true without setting it again.
void Transcript::new_line(std::string& out) {
  if (!at_line_start_) {
    out += '\n';
    at_line_start_ = true;
  }
}

void Transcript::body(std::string& out, std::string_view raw, std::int64_t depth) {
  const std::string pad = answer_only_ ? std::string() : indent(depth) + "    ";
  // Whole characters: the state holds whole descriptions, and what grew is
  // cut where the text printed before ended.
  const std::string text = inert(raw);
  // The indent is added just before a line's first character, so empty lines get no trailing
  // spaces. As at_line_start_ outlives the call, a piece that continues a half-written line is not
  // indented in its middle.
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
  if (memo_.size() < state.timeline.size()) {
    // New entries go after the current one, before any undone ones, which
    // move up by as many.
    const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(last_current_ + 1, 0,
                                                                      static_cast<std::int64_t>(memo_.size())));
    const std::size_t added = state.timeline.size() - memo_.size();
    const bool moved = std::any_of(memo_.begin() + static_cast<std::ptrdiff_t>(at), memo_.end(),
                                   [](const Memo& m) { return m.header && !m.deleted; });
    // Example: four entries with index 1 current, and one is added. `at` is 2, so the memos of the
    // old entries 2 and 3 move to 3 and 4, and the note says "[3] to [4]". Without the shift each
    // memo would be compared with another entry's node.
    memo_.insert(memo_.begin() + static_cast<std::ptrdiff_t>(at), added, Memo{});
    if (moved && !answer_only_) {
      new_line(text.out);
      text.out += style_.dim(fmt::format("(the undone entries are now [{}] to [{}])", at + added,
                                         state.timeline.size() - 1)) +
                  "\n";
      open_ = -1;
    }
  }
  // Stored only after the insertion above, which needs the current index as it was before this
  // update.
  last_current_ = state.current_index;
  // Summed afresh from the whole timeline, undone and deleted entries included, and before the
  // loop, since entry prints this total beside an entry's own usage.
  session_usage_ = UsageView{};
  session_usage_.cost = 0.0;
  for (const auto& node : state.timeline)
    if (node.usage) session_usage_ = add_usage(session_usage_, *node.usage);
  for (std::size_t i = 0; i < state.timeline.size(); ++i) {
    if (answer_only_) {
      answer_entry(i, state.timeline[i], text);
    } else {
      entry(i, state.timeline[i], static_cast<std::int64_t>(i) > state.current_index, text);
    }
  }
  return text;
}

void Transcript::entry(std::size_t index, const NodeView& node, bool undone, TranscriptText& text) {
  Memo& m = memo_[index];
  std::string& out = text.out;
  const std::string pad = indent(node.depth);
  const std::string tag = style_.dim(fmt::format("[{}]", index));
  // Until its header is printed, an entry whose name changes starts over with a fresh memo.
  // Afterwards m.name stays the name last shown, which the check for a later title relies on.
  if (!m.seen || (m.name != node.name && !m.header)) {
    m = Memo{};
    m.seen = true;
    m.name = node.name;
  }
  // Hiding only holds back an entry that has not been shown yet; one with a header goes on being
  // updated.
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
      // The user's words stand in the header line itself, so this flag keeps the description and
      // later titles of such an entry from being printed.
      m.user_input = true;
      m.printed = node.description;
      out += pad + tag + " " + style_.bold(style_.cyan("> ")) + style_.bold(inert_line(*node.user_input)) + "\n";
      open_ = -1;
    } else {
      out += pad + tag + " " + style_.bold(inert_line(node.name)) + "\n";
      open_ = static_cast<std::int64_t>(index);
    }
  }
  // A retried entry loses its error and runs again.
  if (!node.error_title && !m.error.empty()) {
    new_line(out);
    out += pad + style_.dim(fmt::format("[{}] running {} again", index, inert_line(node.name))) + "\n";
    // Forgetting the key lets the same error be reported again if the new run fails in the same
    // way.
    m.error.clear();
    open_ = -1;
  }
  if (!m.user_input && node.description != m.printed) {
    if (m.printed.starts_with(node.description)) {
      // Cut back (trailing space trimmed at the end, say): nothing to add.
    } else if (node.description.starts_with(m.printed)) {
      // With "Hel" printed and "Hello" received, only "lo" is added. If something else was printed
      // in between, open_ no longer names this entry and a "(continued)" line comes first.
      const std::string_view grown = std::string_view(node.description).substr(m.printed.size());
      if (open_ != static_cast<std::int64_t>(index)) {
        new_line(out);
        out += pad + style_.dim(fmt::format("[{}] {} (continued)", index, inert_line(m.name))) + "\n";
        open_ = static_cast<std::int64_t>(index);
      }
      body(out, grown, node.depth);
    } else if (!node.description.empty()) {
      // Rewritten rather than grown: shown again whole.
      new_line(out);
      out += pad + style_.dim(fmt::format("[{}] {} (updated)", index, inert_line(m.name))) + "\n";
      body(out, node.description, node.depth);
      open_ = static_cast<std::int64_t>(index);
    }
    // Stored after a cut back too, so later growth is measured from the shorter text.
    m.printed = node.description;
  }
  // A finished entry ends its line, so that nothing else continues it.
  if (!node.active && open_ == static_cast<std::int64_t>(index)) new_line(out);
  m.active = node.active;
  // A title given after the entry was printed ("Generating Response..."
  // becomes what the answer is about): a line of its own once the entry is
  // done, so that it never breaks the text being written.
  if (!m.user_input && node.name != m.name && !node.active && !node.name.empty()) {
    new_line(out);
    out += pad + tag + " " + style_.dim("titled") + " " + style_.bold(inert_line(node.name)) + "\n";
    m.name = node.name;
    open_ = -1;
  }
  // What the answer cost, once it is written, with the session's total.
  if (!node.active && node.usage && node.usage != m.usage) {
    new_line(out);
    // substr(8) takes the first 8 characters off the total's line and throws if the line is
    // shorter, so a change to how usage_line begins has to be matched here.
    out += pad + "    " + style_.dim(usage_line(*node.usage) + " · session: " + usage_line(session_usage_).substr(8)) +
           "\n";
    m.usage = node.usage;
    open_ = -1;
  }
  if (node.error_title) {
    // The newline keeps the key from being empty even when title and text both are, so an empty
    // m.error can stand for "no error shown".
    const std::string key = *node.error_title + '\n' + node.error_text;
    if (key != m.error) {
      new_line(out);
      out += format_entry_error(style_, index, node, pad + "    ");
      m.error = key;
      open_ = -1;
    }
  }
  if (undone && !m.undone) {
    new_line(out);
    out += pad + style_.dim(fmt::format("[{}] undone", index)) + "\n";
    open_ = -1;
  }
  // Also set back to false when the entry is redone, so that a second undo is announced again.
  m.undone = undone;
}

void Transcript::answer_entry(std::size_t index, const NodeView& node, TranscriptText& text) {
  Memo& m = memo_[index];
  // Entries before first_index_ are passed over, so their answers and errors are not printed.
  if (static_cast<std::int64_t>(index) < first_index_ || node.hide || node.deleted || node.user_input) return;
  if (m.printed.starts_with(node.description)) {
    m.printed = node.description;  // cut back: nothing to add
  } else if (!node.description.starts_with(m.printed)) {
    // With nothing counted as printed, the size check below sends out the whole rewritten text.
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
    // Only the part beyond what was printed is added; after a cut back both sizes are equal and
    // this is not reached.
    body(text.out, std::string_view(node.description).substr(m.printed.size()), 0);
    m.printed = node.description;
    answered_ = true;
  }
  if (node.error_title) {
    const std::string key = *node.error_title + '\n' + node.error_text;
    if (key != m.error) {
      const std::string title = user_error_title(*node.error_title);
      // Errors go to `err`, unstyled and with all their lines, so that `out` holds nothing but
      // answer text.
      text.err += "Error: " + inert_line(title) + "\n";
      for (const auto& line : error_message_lines(node.error_text, title)) text.err += "  " + inert_line(line) + "\n";
      m.error = key;
    }
  }
}

}  // namespace tavrel::client
