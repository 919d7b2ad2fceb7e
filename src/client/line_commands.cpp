/*
 * Turns a typed line into a command value, and completes words on Tab. parse_line decides whether
 * the line is the client's own or input for the assistant, splits the client's into words and
 * hands them to a parser for that command. Nothing is carried out here: mistakes come back as
 * cmd::Invalid with a message for the user. The completion functions work in two steps, first
 * collecting the candidates for the word, then working out the text that replaces it.
 */
#include "client/line_commands.h"

#include <cctype>
#include <charconv>

namespace tavrel::client {

namespace {

// The result is a view into the caller's text, so it lives no longer than that text does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Splits at spaces and tabs; a run of them counts as one break, so no word is empty. Unlike trim,
// it leaves line breaks inside a word.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text has to be a number: "3x", " 3", "+3" and a value too large for 64 bits all give
// nothing. "-3" is accepted, so callers check the lower bound themselves.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ":name N": the one index argument of a history command.
template <class T>
LineCommand with_index(std::string_view name, const std::vector<std::string>& args) {
  // Only the form is checked: exactly one argument, 0 or more. Whether the history has such an
  // entry is not known here.
  if (args.size() != 1) return cmd::Invalid{":" + std::string(name) + " needs the index of a history entry, e.g. :" +
                                            std::string(name) + " 3"};
  const auto n = number(args[0]);
  if (!n || *n < 0) return cmd::Invalid{"not an index of a history entry: " + args[0]};
  return T{*n};
}

LineCommand parse_select(const std::vector<std::string>& args) {
  if (args.empty()) return cmd::SelectShow{};
  // These words clear only when they stand alone; among several arguments they are taken as file
  // names.
  if (args.size() == 1 && (args[0] == "clear" || args[0] == "none")) return cmd::SelectClear{};
  cmd::SelectSet set;
  for (const auto& a : args) {
    std::string error;
    auto span = parse_line_span(a, error);
    // One bad span refuses the whole command, so a selection is never set in part.
    if (!span) return cmd::Invalid{error};
    set.spans.push_back(std::move(*span));
  }
  return set;
}

LineCommand parse_context(const std::vector<std::string>& args, std::string_view rest) {
  if (args.empty() || args[0] == "list") return cmd::ContextList{};
  const std::string& verb = args[0];
  std::vector<std::string> ids(args.begin() + 1, args.end());
  if (verb == "add") {
    if (ids.empty())
      return cmd::Invalid{":context add needs a word of a file's name (or an item's id), e.g. :context add main"};
    // The text is the rest of the line, as typed.
    std::string_view after = trim(rest);
    // Cutting by length is sound because `rest` starts with args[0], which is "add" here. Taking
    // the text from the line rather than from `ids` keeps inner spacing: "add my  file" gives "my
    // file" with both spaces.
    after.remove_prefix(std::string_view("add").size());
    return cmd::ContextAdd{std::string(trim(after))};
  }
  if (verb == "rm" || verb == "remove" || verb == "delete") {
    if (ids.empty()) return cmd::Invalid{":context rm needs the ids of selected context items"};
    return cmd::ContextRemove{std::move(ids)};
  }
  // An empty id list is let through here, unlike for add and rm.
  if (verb == "edit") return cmd::ContextEdit{std::move(ids)};
  return cmd::Invalid{"unknown :context command " + verb + " (list, add, rm, edit)"};
}

}  // namespace

std::optional<LineSpan> parse_line_span(std::string_view text, std::string& error) {
  LineSpan span;
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view spec = text.substr(colon + 1);
    const auto dash = spec.find('-');
    // Without a dash, `dash` is npos and substr takes the whole spec, so the single number serves
    // as start and end.
    const auto start = number(spec.substr(0, dash));
    const auto end = dash == std::string_view::npos ? start : number(spec.substr(dash + 1));
    if (start && end) {
      // Refuses "0-5" and "20-10"; later code can rely on 1 <= start <= end.
      if (*start < 1 || *end < *start) {
        error = "lines are counted from 1 and the end may not come before the start: " + std::string(text);
        return std::nullopt;
      }
      span.lines = std::make_pair(*start, *end);
      // For ":3-4" this leaves an empty name, which the check below the block refuses.
      text = text.substr(0, colon);
    } else if (!spec.empty() && (std::isdigit(static_cast<unsigned char>(spec.front())) || spec.front() == '-')) {
      error = "not a line range (FILE:START-END): " + std::string(text);
      return std::nullopt;
    }
  }
  if (text.empty()) {
    error = "a file is needed before the line range: FILE:START-END";
    return std::nullopt;
  }
  span.file = std::string(text);
  return span;
}

// The tests run on the trimmed text. A blank line is Nothing, a leading ':' marks a client
// command, and "/select" counts as one only while the server has none of its own, so that the
// server's takes precedence.
LineCommand parse_line(std::string_view line, bool server_has_select) {
  const std::string_view t = trim(line);
  if (t.empty()) return cmd::Nothing{};
  std::string_view body;
  if (t.front() == ':') {
    body = trim(t.substr(1));
  } else if (!server_has_select && (t == "/select" || t.starts_with("/select ") || t.starts_with("/select\t"))) {
    body = t.substr(1);
  } else {
    // Passes on the line as typed, with its outer spaces, not the trimmed view.
    return cmd::MainInput{std::string(line)};
  }
  const auto all = words(body);
  if (all.empty()) return cmd::Invalid{"a command name is needed after ':' (:help lists them)"};
  const std::string& name = all[0];
  const std::vector<std::string> args(all.begin() + 1, all.end());
  // `body` is trimmed and so begins with `name`, which makes this cut exact. It keeps the spacing
  // that `args` has lost.
  const std::string_view rest = trim(body.substr(name.size()));
  if (name == "retry") return with_index<cmd::Retry>(name, args);
  if (name == "delete") return with_index<cmd::Delete>(name, args);
  if (name == "undo") return with_index<cmd::Undo>(name, args);
  if (name == "logs") return with_index<cmd::Logs>(name, args);
  // The explicit LineCommand gives both branches of the conditional one type.
  if (name == "clear") return args.empty() ? LineCommand(cmd::Clear{}) : cmd::Invalid{":clear takes no argument"};
  if (name == "quit" || name == "q" || name == "exit") return cmd::Quit{};
  if (name == "help" || name == "h") return cmd::Help{};
  if (name == "history") return args.empty() ? LineCommand(cmd::History{}) : cmd::Invalid{":history takes no argument"};
  if (name == "sessions")
    return args.empty() ? LineCommand(cmd::Sessions{}) : cmd::Invalid{":sessions takes no argument"};
  if (name == "context") return parse_context(args, rest);
  if (name == "select") return parse_select(args);
  return cmd::Invalid{"unknown command :" + name + " (:help lists the commands)"};
}

// Built on the first call and kept until the program ends, so the reference stays valid. The table
// only describes: parse_line compares names on its own, so a new command has to be added in both
// places. Short forms such as :q and :h are not listed.
const std::vector<LocalCommandHelp>& local_commands() {
  static const std::vector<LocalCommandHelp> commands = {
      {":retry", ":retry N", "run the failed history entry N again"},
      {":delete", ":delete N", "delete history entry N"},
      {":undo", ":undo N", "undo entry N and those after it (the history steps back before N)"},
      {":clear", ":clear", "clear the history"},
      {":logs", ":logs N", "show what was sent to and received from the model for entry N"},
      {":history", ":history", "print the whole conversation again"},
      {":sessions", ":sessions", "list the saved sessions, to resume one with tavrel --session ID"},
      {":context", ":context [add TEXT | rm ID... | edit ID...]",
       "list the context items, add a file found by TEXT (a word of its name), remove or mark items"},
      {":select", ":select [FILE[:START-END]... | clear]", "show or set the highlighted code (lines from 1)"},
      {":help", ":help", "this list"},
      {":quit", ":quit", "save the session and leave (so does Ctrl-D, or Ctrl-C twice)"},
  };
  return commands;
}

std::string local_help_text() {
  std::string out = "Commands of the client (anything else goes to the assistant, /commands included):\n";
  for (const auto& c : local_commands()) {
    out += "  ";
    out += c.usage;
    // Pads the usage to 44 characters so the summaries line up: ":retry N" has 8 and gets 36
    // spaces. A usage of 44 or more still gets one space.
    out += std::string(c.usage.size() < 44 ? 44 - c.usage.size() : 1, ' ');
    out += c.summary;
    out += '\n';
  }
  out += "  /select is the same as :select while the server offers no /select of its own.\n";
  out += "  Tab completes commands, and file names after :select and :context add.\n";
  return out;
}

// `start` is where `word` begins in `line`; what stands before it decides what is offered. With
// nothing before it the word is a command name, after a command that takes files it is a path, and
// elsewhere there are no candidates. An empty word matches every entry of the list in question.
std::vector<std::string> completion_candidates(std::string_view line, std::size_t start, std::string_view word,
                                               const std::vector<std::string>& commands,
                                               const std::vector<std::string>& files) {
  std::vector<std::string> out;
  // substr throws when the position lies past the end, but a length that is too large is harmless;
  // min keeps the cut within the line either way.
  const std::string_view before = trim(line.substr(0, std::min(start, line.size())));
  if (before.empty()) {
    for (const auto& c : commands)
      if (c.starts_with(word)) out.push_back(c);
    return out;
  }
  const auto head = words(before);
  const bool wants_files = head[0] == ":select" || head[0] == "/select" ||
                           (head[0] == ":context" && head.size() >= 2 && head[1] == "add");
  if (!wants_files) return out;
  for (const auto& f : files)
    if (f.starts_with(word)) out.push_back(f);
  // File names are tried only when no path begins with the word and it has no slash: "main" then
  // finds src/main.cpp, while "src/x" without a match finds nothing.
  if (!out.empty() || word.find('/') != std::string_view::npos) return out;
  for (const auto& f : files) {
    const auto slash = f.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(f) : std::string_view(f).substr(slash + 1);
    if (name.starts_with(word)) out.push_back(f);
  }
  return out;
}

// Returns the text to put in place of `word`: the word itself without candidates, the candidate
// when there is one, else the start they all share. "src/c" with src/client/a.cpp and
// src/client/b.cpp becomes "src/client/".
std::string completion_replacement(std::string_view word, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return std::string(word);
  if (candidates.size() == 1) return candidates.front();
  std::string common = candidates.front();
  for (const auto& c : candidates) {
    std::size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common.resize(n);
  }
  // Matched by name inside a folder: what was typed is not where the paths
  // start, and their shared start may be shorter than it.
  if (!common.starts_with(word)) return std::string(word);
  return common;
}

}  // namespace tavrel::client
