#pragma once
// What a typed line means. Lines starting with ":" are the client's own
// commands, so that the server's slash commands ("/edit ...") pass through as
// typed; every other non-empty line is the user's input to the assistant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrel::client {

// A file, or lines START to END of it (1-based, both included), as typed.
struct LineSpan {
  std::string file;
  std::optional<std::pair<std::int64_t, std::int64_t>> lines;
  bool operator==(const LineSpan&) const = default;
};

namespace cmd {
struct MainInput { std::string text; bool operator==(const MainInput&) const = default; };
// Commands about a history entry, by its index as the transcript shows it.
struct Retry { std::int64_t index; bool operator==(const Retry&) const = default; };
struct Delete { std::int64_t index; bool operator==(const Delete&) const = default; };
struct Undo { std::int64_t index; bool operator==(const Undo&) const = default; };
struct Logs { std::int64_t index; bool operator==(const Logs&) const = default; };
struct Clear { bool operator==(const Clear&) const = default; };
struct Quit { bool operator==(const Quit&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
struct History { bool operator==(const History&) const = default; };
struct Sessions { bool operator==(const Sessions&) const = default; };
// :context lists the selected items; :context add TEXT finds items by a word
// of their name, path or contents (or takes TEXT as an item's id);
// :context rm ID...; :context edit ID... marks exactly those highlighted
// ranges for editing.
struct ContextList { bool operator==(const ContextList&) const = default; };
struct ContextAdd { std::string text; bool operator==(const ContextAdd&) const = default; };
struct ContextRemove { std::vector<std::string> ids; bool operator==(const ContextRemove&) const = default; };
struct ContextEdit { std::vector<std::string> ids; bool operator==(const ContextEdit&) const = default; };
// :select lists the selection; :select clear empties it; :select FILE[:A-B]...
// replaces it.
struct SelectShow { bool operator==(const SelectShow&) const = default; };
struct SelectClear { bool operator==(const SelectClear&) const = default; };
struct SelectSet { std::vector<LineSpan> spans; bool operator==(const SelectSet&) const = default; };
struct Invalid { std::string message; bool operator==(const Invalid&) const = default; };
struct Nothing { bool operator==(const Nothing&) const = default; };
}  // namespace cmd

using LineCommand = std::variant<cmd::Nothing, cmd::MainInput, cmd::Retry, cmd::Delete, cmd::Undo, cmd::Logs,
                                 cmd::Clear, cmd::Quit, cmd::Help, cmd::History, cmd::Sessions, cmd::ContextList, cmd::ContextAdd,
                                 cmd::ContextRemove, cmd::ContextEdit, cmd::SelectShow, cmd::SelectClear,
                                 cmd::SelectSet, cmd::Invalid>;

// `server_has_select`: the server offers a "/select" command of its own, so
// "/select ..." goes to it instead of being read as ":select ...".
LineCommand parse_line(std::string_view line, bool server_has_select = false);

// "FILE", "FILE:N" or "FILE:START-END"; empty with `error` set when malformed.
std::optional<LineSpan> parse_line_span(std::string_view text, std::string& error);

// The client's commands, for the help text and completion.
struct LocalCommandHelp {
  std::string_view name;  // ":retry"
  std::string_view usage;
  std::string_view summary;
};
const std::vector<LocalCommandHelp>& local_commands();
std::string local_help_text();

// What Tab offers for the word being typed, `word`, which starts at `start`
// in `line`: command names at the start of the line, workspace files
// (`files`, relative paths) after :select, /select and :context add. A file
// matches by the start of its path, else by the start of its name.
std::vector<std::string> completion_candidates(std::string_view line, std::size_t start, std::string_view word,
                                               const std::vector<std::string>& commands,
                                               const std::vector<std::string>& files);
// The text that replaces the word: the longest start the candidates share,
// but never less than what was typed.
std::string completion_replacement(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tavrel::client
