#pragma once
// A place in a text: 0-based line and character (code points within the line).

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include "models/record.h"

namespace tavrel {

class Position : public RecordBase<Position, PlainRecord> {
 public:
  TAVREL_KIND(Position)
  Position() = default;
  Position(std::int64_t l, std::int64_t c) : line(l), character(c) {}

  std::int64_t line = 0;
  std::int64_t character = 0;

  static void declare_fields(KindBuilder<Position>& k);

  bool operator==(const Position& o) const { return line == o.line && character == o.character; }
  std::strong_ordering operator<=>(const Position& o) const {
    if (auto c = line <=> o.line; c != 0) return c;
    return character <=> o.character;
  }
  std::size_t hash() const;

  // The position of code point `index` of `text`, counting LFs only.
  static Position from_index(std::string_view text, std::size_t index);
  static Position from_end_of_file(std::string_view contents);
  // The code point index of this position, walking the lines of the text.
  std::size_t to_index(std::string_view text) const;
};

}  // namespace tavrel

template <>
struct std::hash<tavrel::Position> {
  std::size_t operator()(const tavrel::Position& p) const { return p.hash(); }
};
