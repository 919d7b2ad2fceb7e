/*
 * Connects libedit's C callbacks, which carry no object pointer, to a LineEditor. start() records
 * the object in active_editor and installs line_handler(); after that read_char() drives libedit,
 * which calls line_handler() when a line ends and complete() on Tab. Both callbacks find their
 * object through active_editor. The typed text lives in libedit's globals rl_line_buffer and
 * rl_point, not in a member.
 */
#include "client/line_editor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// libedit's readline-compatible interface.
#include <editline/readline.h>

#include "client/line_commands.h"
#include "client/terminal_screen.h"

namespace tavrel::client {

namespace {
// libedit calls back through plain functions; one editor reads at a time.
LineEditor* active_editor = nullptr;
}  // namespace

LineEditor::~LineEditor() {
  // Clears the pointer only while it is still this editor's, so destroying one that a later
  // start() replaced leaves the newer one active.
  if (active_editor == this) active_editor = nullptr;
}

void LineEditor::start(const std::string& prompt, LineHandler on_line) {
  on_line_ = std::move(on_line);
  active_editor = this;
  rl_readline_name = "tavrel";
  rl_catch_signals = 0;
  rl_attempted_completion_function = &LineEditor::complete;
  using_history();
  if (!history_file_.empty()) read_history(history_file_.c_str());
  rl_callback_handler_install(prompt.c_str(), &LineEditor::line_handler);
}

void LineEditor::stop() {
  rl_callback_handler_remove();
  if (!history_file_.empty()) write_history(history_file_.c_str());
  if (active_editor == this) active_editor = nullptr;
}

void LineEditor::restart(const std::string& prompt) {
  rl_callback_handler_install(prompt.c_str(), &LineEditor::line_handler);
}

void LineEditor::read_char() { rl_callback_read_char(); }

void LineEditor::set_prompt(const std::string& prompt) { rl_set_prompt(prompt.c_str()); }

void LineEditor::redisplay() { rl_forced_update_display(); }

void LineEditor::resized() { rl_resize_terminal(); }

std::string LineEditor::line() const { return rl_line_buffer != nullptr ? std::string(rl_line_buffer) : std::string(); }

bool LineEditor::line_empty() const { return rl_line_buffer == nullptr || rl_line_buffer[0] == '\0'; }

std::size_t LineEditor::width_to_cursor() const {
  if (rl_line_buffer == nullptr) return 0;
  // rl_point is a byte offset while the result is in columns: after typing "é" in UTF-8 it is 2
  // and the width is 1. A negative value is raised to 0 because the cast would turn it into a huge
  // length.
  return visible_width(std::string_view(rl_line_buffer).substr(0, static_cast<std::size_t>(std::max(0, rl_point))));
}

void LineEditor::clear_line() { rl_replace_line("", 0); }

void LineEditor::insert(const std::string& text) { rl_insert_text(text.c_str()); }

void LineEditor::add_history(const std::string& line) { ::add_history(line.c_str()); }

void LineEditor::line_handler(char* raw) {
  LineEditor* self = active_editor;
  std::optional<std::string> line;
  if (raw != nullptr) {
    // The handler owns this malloc'd buffer. It is copied and freed before the check for an active
    // editor, so the early return does not leak it.
    line = std::string(raw);
    std::free(raw);
  }
  if (self == nullptr || !self->on_line_) return;
  self->on_line_(std::move(line));
}

char** LineEditor::complete(const char* text, int start, int) {
  // Stops libedit from falling back to its own file name completion when this function returns
  // null.
  rl_attempted_completion_over = 1;
  LineEditor* self = active_editor;
  if (self == nullptr || start < 0) return nullptr;
  const std::string line = self->line();
  // True when only blanks precede the word: in "  :he" the word starts at 2 and so does the first
  // non-blank. For an all-blank line the search gives npos, which also passes.
  const bool at_start = line.find_first_not_of(" \t") >= static_cast<std::size_t>(start);
  std::vector<std::string> files;
  if (!at_start && self->files_) files = self->files_();
  const std::vector<std::string> candidates =
      completion_candidates(line, static_cast<std::size_t>(start), text, self->completions_, files);
  if (candidates.empty()) return nullptr;
  // A file name is often followed by ":START-END": no space after it.
  rl_completion_append_character = at_start ? ' ' : '\0';
  // The array libedit expects: the replacement, then the candidates when
  // there are several (to list them), then null; libedit frees it.
  auto** matches = static_cast<char**>(std::calloc(candidates.size() + 3, sizeof(char*)));
  if (matches == nullptr) return nullptr;
  matches[0] = ::strdup(completion_replacement(text, candidates).c_str());
  // calloc zeroed the array, so the terminator needs no write: two candidates fill slots 1 and 2,
  // and slot 3 stays null.
  if (candidates.size() > 1)
    for (std::size_t i = 0; i < candidates.size(); ++i) matches[i + 1] = ::strdup(candidates[i].c_str());
  return matches;
}

}  // namespace tavrel::client
