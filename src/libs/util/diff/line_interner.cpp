/*
 * Gives each distinct line the next free id, found again through an open-addressing hash table
 * whose slots hold an id and part of the hash. The lines themselves stay in a list indexed by id,
 * from which the table is rebuilt whenever it grows, so ids never change.
 */
#include "libs/util/diff/line_interner.h"

#include <algorithm>
#include <cstring>

namespace tavrel {

namespace {
// A fast 64-bit hash of a line: sixteen bytes per 64x64->128-bit multiply.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t hash_text(const char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull, k2 = 0x8EBC6AF09C88C6E3ull;
  std::uint64_t seed = k0 ^ n;
  std::uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      // For 8 to 15 bytes the two loads overlap: with 10 they cover bytes 0-7 and 2-9.
      a = load8(p);
      b = load8(p + n - 8);
    } else if (n > 0) {
      std::memcpy(&a, p, n);
    }
  } else {
    while (n > 16) {
      seed = mix(load8(p) ^ k1, load8(p + 8) ^ seed);
      p += 16;
      n -= 16;
    }
    // The tail reads back into bytes already mixed: of 20 bytes, 4 remain, and the loads cover
    // bytes 4-19.
    a = load8(p + n - 16);
    b = load8(p + n - 8);
  }
  return mix(k1 ^ n, mix(a ^ k1, b ^ seed) ^ k2);
}
}  // namespace

void LineInterner::reserve(std::size_t lines) {
  std::size_t capacity = 16;
  while (capacity < 2 * lines) capacity *= 2;
  lines_.reserve(lines);
  if (capacity > slots_.size()) rehash(capacity);
}

void LineInterner::rehash(std::size_t capacity) {
  slots_.assign(capacity, Slot{0, kFree});
  // Works as a mask only because capacities are powers of two.
  const std::size_t mask = capacity - 1;
  for (std::size_t id = 0; id < lines_.size(); ++id) {
    const std::uint64_t hash = hash_text(lines_[id].data(), lines_[id].size());
    std::size_t h = hash & mask;
    while (slots_[h].id != kFree) h = (h + 1) & mask;
    slots_[h] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<Symbol>(id)};
  }
}

Symbol LineInterner::intern(std::string_view line) {
  // Keeps the table at most half full, so the probe below always meets a free slot; the ninth line
  // in 16 slots doubles them (18 > 16).
  if (2 * (lines_.size() + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::uint64_t hash = hash_text(line.data(), line.size());
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t h = hash & mask;; h = (h + 1) & mask) {
    Slot& s = slots_[h];
    if (s.id == kFree) {
      s = Slot{tag, static_cast<Symbol>(lines_.size())};
      lines_.push_back(line);
      return s.id;
    }
    // The text decides; the tag merely spares comparisons with lines whose upper hash bits differ.
    if (s.hash == tag && lines_[s.id] == line) return s.id;
  }
}

std::u32string LineInterner::intern_all(const std::vector<std::string_view>& lines) {
  reserve(lines_.size() + lines.size());
  std::u32string out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(intern(l));
  return out;
}

}  // namespace tavrel
