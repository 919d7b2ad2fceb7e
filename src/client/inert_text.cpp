/*
 * Rewrites control characters and invalid bytes as visible text, byte by byte for ASCII and
 * character by character for UTF-8. One loop, append_inert, does the work; inert() and
 * inert_line() run it over a whole text and differ only in how a line break comes out. InertStream
 * runs the same loop over pieces and carries an unfinished character into the next feed(), so
 * flush() has to follow the last piece or those bytes are not shown.
 */
#include "client/inert_text.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace tavrel::client {

namespace {

bool shown_as_code(utf8proc_int32_t c) {
  if (c >= 0x80 && c <= 0x9f) return true;                     // C1 controls (CSI, OSC, ...)
  if (c == 0x061c || c == 0x200e || c == 0x200f) return true;  // bidi marks
  if (c >= 0x202a && c <= 0x202e) return true;                 // bidi embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                 // bidi isolates
  if (c == 0x2028 || c == 0x2029) return true;                 // line and paragraph separators
  return false;
}

// Appends the inert form of `text`; stops before an incomplete character at
// its end when `stop_at_cut` (its length is returned), else shows it.
std::size_t append_inert(std::string& out, std::string_view text, bool keep_line_breaks, bool stop_at_cut) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out += keep_line_breaks ? "\n" : "␊";
      } else if (b == '\t') {
        out += '\t';
      } else if (b == '\r') {
        out += "␍";
      } else if (b < 0x20) {
        out += '^';
        // Adding 0x40 gives the caret letter: 0x1b + 0x40 = 0x5b, so ESC comes out as ^[.
        out += static_cast<char>(b + 0x40);
      } else if (b == 0x7f) {
        out += "^?";
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      // The start of a character whose end comes with the next piece.
      const std::size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
      // E2 82 at the end needs 3 bytes and has 2, so 2 is returned and neither is shown yet. E2
      // followed by 'A' can't become a character, so it is shown at once.
      if (stop_at_cut && need > 0 && text.size() - i < need) {
        bool continues = true;
        for (std::size_t k = i + 1; k < text.size(); ++k)
          continues = continues && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80;
        if (continues) return text.size() - i;
      }
      out += fmt::format("<{:02X}>", b);
      // Skip one byte only, so that a valid character right behind a bad byte is still decoded.
      ++i;
      continue;
    }
    if (shown_as_code(c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_inert(out, text, true, false);
  return out;
}

std::string inert_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_inert(out, text, false, false);
  return out;
}

std::string InertStream::feed(std::string_view piece) {
  std::string all = std::move(held_);
  all.append(piece);
  std::string out;
  const std::size_t cut = append_inert(out, all, true, true);
  // Empty when nothing was cut, else the last 1 to 3 bytes of the piece.
  held_ = all.substr(all.size() - cut);
  return out;
}

std::string InertStream::flush() {
  std::string out = inert(held_);
  held_.clear();
  return out;
}

std::size_t char_columns(char32_t c) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  // A negative width would become a huge size_t.
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}

}  // namespace tavrel::client
