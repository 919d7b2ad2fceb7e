#pragma once
// Turns the session's successive full states into terminal text. Every state
// is the whole history, so the transcript remembers what it has printed of
// each entry and prints only what is new: new entries with their index and
// depth, the growth of an answer that is being written (so that it streams in
// place), errors with their title and a hint to retry, deletions, entries
// undone (those after the current one). Text from the state is made inert.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/state_view.h"
#include "client/style.h"

namespace tavrel::client {

struct TranscriptText {
  std::string out;  // for standard output
  std::string err;  // for standard error (errors of the answer-only form)
};

class Transcript {
 public:
  explicit Transcript(Style style) : style_(style) {}

  // Only the text of the entries from `first_index` on, without indexes or
  // headers, errors on `err`: the answer to one question, for pipes.
  static Transcript answer_only(std::int64_t first_index) {
    Transcript t{Style(false)};
    t.answer_only_ = true;
    t.first_index_ = first_index;
    return t;
  }

  TranscriptText update(const StateView& state);

  // True when the last text printed ends a line.
  bool at_line_start() const { return at_line_start_; }
  // Other lines were printed after the last text: more text of the same
  // entry on a new line says which entry it continues.
  void interrupted() {
    if (at_line_start_) open_ = -1;
  }

 private:
  struct Memo {
    bool seen = false;
    bool header = false;
    bool user_input = false;
    bool deleted = false;
    bool active = false;
    std::string name;
    std::string printed;  // the part of the description printed so far
    std::string error;    // title and text of the error shown, empty if none
    bool undone = false;  // shown as undone (after the history's current entry)
    std::optional<UsageView> usage;  // the usage line printed last
  };

  void entry(std::size_t index, const NodeView& node, bool undone, TranscriptText& text);
  void answer_entry(std::size_t index, const NodeView& node, TranscriptText& text);
  void new_line(std::string& out);
  void body(std::string& out, std::string_view text, std::int64_t depth);
  std::string indent(std::int64_t depth) const;

  Style style_;
  bool answer_only_ = false;
  std::int64_t first_index_ = 0;
  std::vector<Memo> memo_;
  std::int64_t open_ = -1;  // the entry whose text was printed last
  bool at_line_start_ = true;
  bool answered_ = false;   // answer form: some entry's text was printed
  std::int64_t last_current_ = -1;  // the current entry of the last state
  UsageView session_usage_;          // every entry's tokens, as of the last state
};

// What a user is shown of an error's text: its message lines, without the
// server's C++ kinds ("std::invalid_argument: "), stack traces or a Python
// traceback's frames; none when the message only repeats the title.
std::vector<std::string> error_message_lines(std::string_view error_text, std::string_view title);
// The title without a C++ kind.
std::string user_error_title(std::string_view title);

// The error of an entry as the transcript shows it: the title, the end of the
// message (its last lines), and the hint.
std::string format_entry_error(const Style& style, std::size_t index, const NodeView& node,
                               const std::string& indent);

}  // namespace tavrel::client
