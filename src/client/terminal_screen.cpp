#include "client/terminal_screen.h"

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <utf8proc.h>

#include "client/inert_text.h"

namespace tavrel::client {

namespace {

// Calls `each(columns)` for every character of `text` that shows, in order;
// escape sequences (the client's colours) and the prompt's \1 marks show
// nothing. A tab gives 0: its width depends on where it stands.
template <class F>
void for_each_shown(std::string_view text, F&& each) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(static_cast<unsigned char>(text[i]) >= 0x40 && static_cast<unsigned char>(text[i]) <= 0x7e)) ++i;
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\t') {
        each(std::size_t{0}, true);
      } else if (c >= 0x20 && c != 0x7f) {
        each(std::size_t{1}, false);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      each(std::size_t{1}, false);
      ++i;
      continue;
    }
    each(char_columns(static_cast<char32_t>(cp)), false);
    i += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for_each_shown(text, [&](std::size_t w, bool tab) { width = tab ? (width / 8 + 1) * 8 : width + w; });
  return width;
}

std::size_t text_rows(std::string_view text, std::size_t columns) {
  if (columns == 0) columns = 80;
  std::size_t rows = 1;
  std::size_t col = 0;
  for_each_shown(text, [&](std::size_t w, bool tab) {
    if (tab) {
      col = std::min(columns - 1, (col / 8 + 1) * 8);
      return;
    }
    // A wide character that does not fit the row's end goes to the next row.
    if (col + w > columns) {
      ++rows;
      col = 0;
    }
    col += w;
  });
  return rows;
}

std::size_t rows_of(std::size_t width, std::size_t columns) {
  if (columns == 0) columns = 80;
  // Rounds up: at 80 columns a width of 80 takes 1 row and 81 takes 2.
  return width == 0 ? 1 : (width + columns - 1) / columns;
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: nothing more can be shown
    }
    // write() may accept only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalScreen::write(std::string_view text) const { write_fd(fd_, text); }

std::size_t TerminalScreen::columns() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::size_t TerminalScreen::rows() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

std::vector<std::string> TerminalScreen::live_lines_to_draw() const {
  // The block, the unfinished line and the input line must fit the screen:
  // rows scrolled off the top can no longer be taken back.
  const std::size_t tail_rows = tail_.empty() ? 0 : text_rows(tail_, columns());
  const std::size_t used = tail_rows + 5;
  const std::size_t room = rows() > used + 3 ? rows() - used : 3;
  if (live_.size() <= room) return live_;
  std::vector<std::string> out;
  out.push_back(style_.dim(fmt::format("... {} more lines above", live_.size() - room + 1)));
  out.insert(out.end(), live_.end() - static_cast<std::ptrdiff_t>(room - 1), live_.end());
  return out;
}

void TerminalScreen::move_up_and_clear(std::size_t rows) {
  std::string seq = "\r";
  if (rows > 0) seq += fmt::format("\x1b[{}A", rows);
  seq += "\x1b[J";
  write(seq);
  drawn_ = false;
  drawn_lines_.clear();
}

std::size_t TerminalScreen::drawn_rows() const {
  // Counted at the terminal's width now: one that was resized has wrapped
  // the drawn lines again at its new width.
  const std::size_t cols = columns();
  std::size_t rows = 0;
  for (const auto& l : drawn_lines_) rows += text_rows(l, cols);
  return rows;
}

void TerminalScreen::erase(std::size_t typed) { move_up_and_clear(drawn_rows() + typed / columns()); }

void TerminalScreen::erase_above_ended_line(std::size_t line_rows) { move_up_and_clear(drawn_rows() + line_rows); }

void TerminalScreen::draw() {
  std::string text;
  drawn_lines_.clear();
  if (live_on_) drawn_lines_ = live_lines_to_draw();
  if (!tail_.empty()) drawn_lines_.push_back(tail_);
  for (const auto& l : drawn_lines_) text += l + "\n";
  write(text);
  drawn_ = true;
}

void TerminalScreen::add_output(std::string_view text) {
  std::string all = tail_;
  all.append(text);
  // With tail "ab" and text "c\nde", "abc\n" is written and "de" becomes the new tail.
  const auto last = all.rfind('\n');
  if (last == std::string::npos) {
    tail_ = std::move(all);
  } else {
    write(std::string_view(all).substr(0, last + 1));
    tail_ = all.substr(last + 1);
  }
}

void TerminalScreen::end_line() {
  if (!tail_.empty()) write(tail_ + "\n");
  tail_.clear();
}

void TerminalScreen::set_live(std::vector<std::string> lines) {
  live_ = std::move(lines);
  live_on_ = true;
}

std::vector<std::string> TerminalScreen::take_live() {
  std::vector<std::string> lines = std::move(live_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  live_.clear();
  live_on_ = false;
  return lines;
}

}  // namespace tavrel::client
