#include "client/terminal_screen.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavrel::client {

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(static_cast<unsigned char>(text[i]) >= 0x40 && static_cast<unsigned char>(text[i]) <= 0x7e)) ++i;
      continue;
    }
    if (c == 1 || c == 2 || c == '\r' || c == '\n') continue;
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::size_t rows_of(std::size_t width, std::size_t columns) {
  if (columns == 0) columns = 80;
  return width == 0 ? 1 : (width + columns - 1) / columns;
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: nothing more can be shown
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalScreen::write(std::string_view text) const { write_fd(1, text); }

std::size_t TerminalScreen::columns() const {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::size_t TerminalScreen::rows() const {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

std::vector<std::string> TerminalScreen::live_lines_to_draw() const {
  const std::size_t room = rows() > 8 ? rows() - 5 : 3;
  if (live_.size() <= room) return live_;
  std::vector<std::string> out;
  out.push_back(style_.dim(fmt::format("... {} more lines above", live_.size() - room + 1)));
  out.insert(out.end(), live_.end() - static_cast<std::ptrdiff_t>(room - 1), live_.end());
  return out;
}

void TerminalScreen::erase(std::size_t typed) {
  const std::size_t cols = columns();
  std::size_t above = 0;
  if (live_on_)
    for (const auto& l : live_lines_to_draw()) above += rows_of(visible_width(l), cols);
  if (!tail_.empty()) above += rows_of(visible_width(tail_), cols);
  above += typed / cols;
  std::string seq = "\r";
  if (above > 0) seq += fmt::format("\x1b[{}A", above);
  seq += "\x1b[J";
  write(seq);
  drawn_ = false;
}

void TerminalScreen::draw() {
  std::string text;
  if (live_on_)
    for (const auto& l : live_lines_to_draw()) text += l + "\n";
  if (!tail_.empty()) text += tail_ + "\n";
  write(text);
  drawn_ = true;
}

void TerminalScreen::add_output(std::string_view text) {
  std::string all = tail_;
  all.append(text);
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
  live_.clear();
  live_on_ = false;
  return lines;
}

}  // namespace tavrel::client
