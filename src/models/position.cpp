/*
 * Converts between code point indices and line/character places in UTF-8 text. from_index() finds
 * the byte where the index falls and counts the LFs before it; to_index() goes the other way by
 * adding up line lengths. An index past the end of the text is carried over into the character.
 */
#include "models/position.h"

#include "libs/util/text/text.h"

namespace tavrel {

void Position::declare_fields(KindBuilder<Position>& k) {
  k.field(&Position::line, "line").required();
  k.field(&Position::character, "character").required();
}
TAVREL_DEFINE_KIND(Position, "models")

std::size_t Position::hash() const {
  std::size_t h = std::hash<std::int64_t>{}(line);
  return h ^ (std::hash<std::int64_t>{}(character) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Position Position::from_index(std::string_view text, std::size_t index) {
  std::size_t end = cp_to_byte(text, index);
  std::int64_t lines = 0;
  std::size_t last_lf = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++lines;
      last_lf = i;
    }
  }
  if (lines == 0) return Position(0, static_cast<std::int64_t>(index));
  // Characters after the last LF, counted as code points.
  std::size_t chars_after = cp_length(text.substr(last_lf + 1, end - last_lf - 1));
  std::size_t reached = cp_length(text.substr(0, end));
  // `index` may lie past the end of the text; keep the arithmetic on it.
  return Position(lines, static_cast<std::int64_t>(chars_after + (index - reached)));
}

Position Position::from_end_of_file(std::string_view contents) {
  return from_index(contents, cp_length(contents));
}

std::size_t Position::to_index(std::string_view text) const {
  auto lines = split_lines(text);
  std::size_t index = 0;
  // The + 1 stands for the line break that split_lines() took off; a line number past the last
  // line adds nothing more.
  for (std::int64_t i = 0; i < line && i < static_cast<std::int64_t>(lines.size()); ++i)
    index += cp_length(lines[static_cast<std::size_t>(i)]) + 1;
  return index + static_cast<std::size_t>(character);
}

}  // namespace tavrel
