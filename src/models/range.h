/*
 * A value type of two Positions, for comparing and merging spans and for converting them to and
 * from text indices. It holds no text, so the conversions take one as an argument, and the result
 * has meaning only for the text the range belongs to. The constructor stores both ends as given,
 * so the caller keeps start at or before end.
 */
#pragma once
// A span of a text from `start` up to, not including, `end`.

#include <compare>
#include <string_view>
#include <utility>

#include "models/position.h"

namespace tavrel {

class Range : public RecordBase<Range, PlainRecord> {
 public:
  TAVREL_KIND(Range)
  Range() = default;
  Range(Position s, Position e) : start(std::move(s)), end(std::move(e)) {}

  Position start;
  Position end;

  static void declare_fields(KindBuilder<Range>& k);

  bool operator==(const Range& o) const { return start == o.start && end == o.end; }
  // Orders by start, then by end: 1:0-1:5 comes before 1:0-2:0.
  std::strong_ordering operator<=>(const Range& o) const {
    if (auto c = start <=> o.start; c != 0) return c;
    return end <=> o.end;
  }
  std::size_t hash() const;

  // Covers any gap between the two: 1:0-2:0 with 5:0-6:0 gives 1:0-6:0.
  Range union_with(const Range& other) const;
  bool is_empty() const { return start == end; }
  std::pair<std::size_t, std::size_t> indices_in_string(std::string_view text) const;
  bool overlaps_with(const Range& other) const;
  Range to_full_lines() const;

  static Range from_indices(std::string_view text, std::size_t start_index, std::size_t end_index);
  static Range from_shorthand(std::int64_t start_line, std::int64_t start_char, std::int64_t end_line,
                              std::int64_t end_char);
  static Range from_entire_file(std::string_view content);
  // Throws std::invalid_argument when the snippet does not occur.
  static Range from_snippet_in_file(std::string_view content, std::string_view snippet);
  // Throws std::invalid_argument("Snippet not found in content").
  static Range from_lines_snippet_in_file(std::string_view content, std::string_view snippet);
  static Range from_position(const Position& p) { return Range(p, p); }
};

}  // namespace tavrel

// Lets a Range be a key in the unordered containers. Equal ranges must hash alike, so hash() may
// use only fields that operator== compares.
template <>
struct std::hash<tavrel::Range> {
  std::size_t operator()(const tavrel::Range& r) const { return r.hash(); }
};
