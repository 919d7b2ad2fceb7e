#pragma once
// The part of the terminal redrawn in place below the committed output: a
// live block (a diff growing as the model writes) and the output's unfinished
// last line. The input line is drawn below it by the line editor.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/style.h"

namespace tavrel::client {

// Columns a text takes on the terminal: each character's East Asian width,
// escape sequences (colours) not counted.
std::size_t visible_width(std::string_view text);
// Rows one line of text takes on a terminal `columns` wide (at least 1): a
// wide character that does not fit a row's end starts the next one.
std::size_t text_rows(std::string_view text, std::size_t columns);
// Rows a line of `width` columns takes on a terminal `columns` wide (at least 1).
std::size_t rows_of(std::size_t width, std::size_t columns);

// Writes all of `text` to a file descriptor; a closed pipe ends it quietly.
void write_fd(int fd, std::string_view text);

class TerminalScreen {
 public:
  // `fd`: the terminal's output (standard output; a test gives a pipe).
  explicit TerminalScreen(Style style, int fd = 1) : style_(style), fd_(fd) {}

  // Standard output, at once.
  void write(std::string_view text) const;
  // The terminal's size, or 80 by 24 when it is not a terminal.
  std::size_t columns() const;
  std::size_t rows() const;

  // Whether the redrawn part is on the screen now.
  bool drawn() const { return drawn_; }
  // Put on or taken off the screen by other means (the line editor drew its
  // prompt, or ended its line and scrolled the rest up).
  void set_drawn(bool drawn) { drawn_ = drawn; }
  // Takes the redrawn part off the screen; `typed` is the width of the input
  // line up to its cursor, prompt included. Moves up exactly as far as the
  // last draw() went down (at the terminal's width now), whatever changed since, so that nothing above the
  // redrawn part (the transcript, typed lines) is ever touched.
  void erase(std::size_t typed);
  // The same once the line editor has ended its line and moved below it:
  // the ended line (`line_rows` rows) is taken off too.
  void erase_above_ended_line(std::size_t line_rows);
  // Writes the redrawn part; the input line is to be drawn after it.
  void draw();

  // Output that may end mid-line: whole lines are written (scrolling up),
  // the rest is kept as the unfinished line. Call between erase() and draw().
  void add_output(std::string_view text);
  // Whether output ended mid-line.
  bool mid_line() const { return !tail_.empty(); }
  // Writes the unfinished line, ended (the redrawn part must be erased).
  void end_line();

  void set_live(std::vector<std::string> lines);
  bool live_on() const { return live_on_; }
  // Ends the live block and gives its lines.
  std::vector<std::string> take_live();

 private:
  // The live block as it fits the screen: its last lines under a count of
  // those left out.
  std::vector<std::string> live_lines_to_draw() const;
  void move_up_and_clear(std::size_t rows);

  Style style_;
  int fd_;
  bool drawn_ = false;
  // The lines the last draw() wrote: what erase() takes off.
  std::size_t drawn_rows() const;
  std::vector<std::string> drawn_lines_;
  std::string tail_;
  std::vector<std::string> live_;
  bool live_on_ = false;
};

}  // namespace tavrel::client
