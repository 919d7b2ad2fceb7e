#pragma once
// Text from outside (the server, the model, files, commands) as it may reach
// the terminal: every control character shown visibly, so that nothing but
// the client's own styling can move the cursor, clear the screen, set the
// window's title or hide what the user is about to accept.
//
// ESC shows as ^[, a carriage return as ␍, the other C0 controls and DEL in
// caret notation (^G, ^?), C1 controls, bidirectional overrides and line
// separators as <U+XXXX>, bytes that are not UTF-8 as <XX>. Line breaks and
// tabs are kept by inert(); inert_line() shows a line break as ␊ too, for
// text that must stay on one line (a title, a path, a command).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::client {

std::string inert(std::string_view text);
std::string inert_line(std::string_view text);

// inert() for text that comes in pieces (a command's output): a character
// split between two pieces is held back until its end arrives.
class InertStream {
 public:
  std::string feed(std::string_view piece);
  // What is held back, shown as the bytes it is.
  std::string flush();

 private:
  std::string held_;
};

// Columns a code point takes on the terminal (East Asian width: 2 for wide
// characters, 0 for combining marks).
std::size_t char_columns(char32_t c);

}  // namespace tavrel::client
