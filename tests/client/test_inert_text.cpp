// Text from outside reaches the terminal inert: a table of hostile inputs
// and what the user sees of them; widths of wide and combining characters.
#include "client/inert_text.h"

#include <gtest/gtest.h>

#include "client/terminal_screen.h"

namespace tavrel::client {
namespace {

struct Case {
  const char* what;
  std::string input;
  std::string shown;       // inert()
  std::string shown_line;  // inert_line()
};

TEST(InertText, HostileInputsShowVisibly) {
  const std::vector<Case> cases = {
      {"plain text", "print('hi')", "print('hi')", "print('hi')"},
      {"wide and accented text", "héllo 你好 🙂", "héllo 你好 🙂", "héllo 你好 🙂"},
      {"line breaks and tabs", "a\n\tb", "a\n\tb", "a␊\tb"},
      {"carriage return hiding SAFE", "SAFE\rEVIL", "SAFE␍EVIL", "SAFE␍EVIL"},
      {"window title (OSC 0, BEL)", "\x1b]0;pwned\x07", "^[]0;pwned^G", "^[]0;pwned^G"},
      {"screen cleared", "\x1b[2J\x1b[H", "^[[2J^[[H", "^[[2J^[[H"},
      {"line erased at its end", "x = 1\x1b[2K", "x = 1^[[2K", "x = 1^[[2K"},
      {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a^@b^Hc^?", "a^@b^Hc^?"},
      {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "<U+009B>2J", "<U+009B>2J"},
      {"bidi override", "abc\u202edcba", "abc<U+202E>dcba", "abc<U+202E>dcba"},
      {"bidi isolate and mark", "\u2066x\u2069\u200f", "<U+2066>x<U+2069><U+200F>", "<U+2066>x<U+2069><U+200F>"},
      {"line separator", "a\u2028b", "a<U+2028>b", "a<U+2028>b"},
      {"a lone C1 byte (not UTF-8)", "a\x9b" "b", "a<9B>b", "a<9B>b"},
      {"a cut character", "ab\xe4\xbd", "ab<E4><BD>", "ab<E4><BD>"},
      {"an overlong ESC", "\xc0\x9b", "<C0><9B>", "<C0><9B>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inert(c.input), c.shown) << c.what;
    EXPECT_EQ(inert_line(c.input), c.shown_line) << c.what;
    // Nothing a terminal acts on is left but line breaks and tabs.
    for (unsigned char ch : inert(c.input)) EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t') << c.what;
  }
}

TEST(InertText, StreamHoldsBackACharacterCutBetweenPieces) {
  InertStream s;
  // "你" is E4 BD A0; ESC comes whole in one piece.
  EXPECT_EQ(s.feed("a\xe4"), "a");
  EXPECT_EQ(s.feed("\xbd"), "");
  EXPECT_EQ(s.feed("\xa0\x1b[31m"), "你^[[31m");
  // A start byte followed by what cannot continue it is shown at once.
  EXPECT_EQ(s.feed("\xe4z"), "<E4>z");
  EXPECT_EQ(s.feed("\xf0\x9f"), "");
  EXPECT_EQ(s.flush(), "<F0><9F>");
  EXPECT_EQ(s.flush(), "");
}

TEST(TerminalWidth, EastAsianWideAndCombiningCharacters) {
  EXPECT_EQ(visible_width("你好"), 4u);
  EXPECT_EQ(visible_width("e\u0301"), 1u);  // a combining accent takes no column
  EXPECT_EQ(visible_width("🙂"), 2u);
  EXPECT_EQ(visible_width("\x1b[32m你\x1b[0m"), 2u);
  EXPECT_EQ(visible_width("a\tb"), 9u);
  EXPECT_EQ(visible_width("␍^["), 3u);
  // Forty CJK characters fill exactly one 80-column row; one more starts a
  // second; a wide character that does not fit a row's last column wraps.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  EXPECT_EQ(text_rows(forty, 80), 1u);
  EXPECT_EQ(text_rows(forty + "字", 80), 2u);
  EXPECT_EQ(text_rows("a" + forty, 81), 1u);
  EXPECT_EQ(text_rows("a" + forty, 80), 2u);
  EXPECT_EQ(text_rows(std::string(79, 'a') + "字", 80), 2u);
  EXPECT_EQ(text_rows("", 80), 1u);
}

}  // namespace
}  // namespace tavrel::client
