#pragma once
// Interning of lines for the sequence matcher: each distinct text gets a
// dense symbol, so lines are compared as single symbols.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// An element of a compared sequence: a code point, or the id of an interned line.
using Symbol = char32_t;

// Maps lines (or any texts) to dense symbols 0, 1, 2, ...; equal texts get
// equal symbols. The texts must outlive the interner.
class LineInterner {
 public:
  Symbol intern(std::string_view line);
  std::u32string intern_all(const std::vector<std::string_view>& lines);
  void reserve(std::size_t lines);

 private:
  struct Slot {
    std::uint32_t hash;  // high bits of the line's hash
    Symbol id;           // kFree when the slot is free
  };
  static constexpr Symbol kFree = 0xFFFFFFFF;
  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;
  std::vector<std::string_view> lines_;  // by id
};

}  // namespace tavrel
