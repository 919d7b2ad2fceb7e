#include "libs/util/diff/sequence_matcher.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "libs/util/text/unicode.h"

namespace tavrel {

std::string_view tag_name(OpTag tag) {
  switch (tag) {
    case OpTag::Replace:
      return "replace";
    case OpTag::Delete:
      return "delete";
    case OpTag::Insert:
      return "insert";
    case OpTag::Equal:
      return "equal";
  }
  return "equal";
}

SequenceMatcher::SequenceMatcher(JunkPredicate isjunk, bool autojunk)
    : isjunk_(isjunk), autojunk_(autojunk), direct_(256, -1) {}

void SequenceMatcher::set_seqs(std::u32string_view a, std::u32string_view b) {
  set_seq1(a);
  set_seq2(b);
}

void SequenceMatcher::set_seqs_utf8(std::string_view a, std::string_view b) {
  if (b.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("sequence too long for the matcher");
  decode_utf8_into(a, a_);
  decode_utf8_into(b, b_);
  chain_b();
  a_mapped_ = false;
  blocks_valid_ = false;
}

void SequenceMatcher::set_seq1(std::u32string_view a) {
  a_.assign(a);
  a_mapped_ = false;
  blocks_valid_ = false;
}

void SequenceMatcher::set_seq2(std::u32string_view b) {
  if (b.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("sequence too long for the matcher");
  b_.assign(b);
  chain_b();
  a_mapped_ = false;
  blocks_valid_ = false;
}

void SequenceMatcher::clear_lookup() {
  for (const Entry& e : entries_)
    if (e.symbol < direct_limit_) direct_[e.symbol] = -1;
  if (slots_used_) {
    std::fill(slots_.begin(), slots_.end(), -1);
    slots_used_ = false;
  }
}

namespace {
// Entry numbers of the dense search for elements that cannot take part.
constexpr std::uint16_t kCodeUnusableA = 0xFFFF;
constexpr std::uint16_t kCodeUnusableB = 0xFFFE;
constexpr Symbol kDirectMax = 1u << 16;
// Widest range of b searched with the dense table (measured on source lines).
constexpr std::size_t kDenseMaxColumns = 64;
// Ranges of at most this many cells are searched with plain loops.
constexpr std::size_t kTinyCells = 24;

inline std::uint32_t slot_hash(Symbol s, unsigned bits) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(s) * 2654435761u) >> (32 - bits);
}
}  // namespace

std::int32_t SequenceMatcher::find_entry(Symbol s) const {
  if (s < direct_limit_) return direct_[s];
  if (!slots_used_) return -1;
  const std::uint32_t mask = (1u << slot_bits_) - 1;
  for (std::uint32_t h = slot_hash(s, slot_bits_);; h = (h + 1) & mask) {
    const std::int32_t e = slots_[h];
    if (e < 0) return -1;
    if (entries_[static_cast<std::size_t>(e)].symbol == s) return e;
  }
}

std::int32_t SequenceMatcher::find_or_add_entry(Symbol s) {
  const auto add = [&] {
    entries_.push_back(Entry{s, 0, 0, 0, false});
    return static_cast<std::int32_t>(entries_.size() - 1);
  };
  if (s < direct_limit_) {
    if (direct_[s] < 0) direct_[s] = add();
    return direct_[s];
  }
  if (!slots_used_) {
    // Sized for every element of b being distinct: the table stays at most half full.
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * b_.size()) ++bits;
    if (bits != slot_bits_ || slots_.empty()) {
      slot_bits_ = bits;
      slots_.assign(std::size_t{1} << bits, -1);
    }
    slots_used_ = true;
  }
  const std::uint32_t mask = (1u << slot_bits_) - 1;
  for (std::uint32_t h = slot_hash(s, slot_bits_);; h = (h + 1) & mask) {
    const std::int32_t e = slots_[h];
    if (e < 0) {
      slots_[h] = add();
      return slots_[h];
    }
    if (entries_[static_cast<std::size_t>(e)].symbol == s) return e;
  }
}

void SequenceMatcher::chain_b() {
  clear_lookup();
  entries_.clear();
  const std::size_t n = b_.size();
  // Small symbols (ASCII, most code points, interned line ids) index a table
  // directly; the others go through the hash table.
  Symbol top = 0;
  for (Symbol c : b_) top = std::max(top, c);
  direct_limit_ = top < kDirectMax ? std::max<Symbol>(256, top + 1) : 256;
  if (direct_.size() < direct_limit_) direct_.resize(direct_limit_, -1);
  b_entry_.resize(n);
  // For the dense search: b as 16-bit entry numbers, the elements that may not
  // start a match replaced by a number no element of a gets. Written in the
  // same pass while b is short enough for its entries to fit.
  const bool codes_now = n < kCodeUnusableB;
  b_code_.resize(codes_now ? n : 0);
  for (std::size_t j = 0; j < n; ++j) {
    const Symbol c = b_[j];
    std::int32_t e;
    if (c < direct_limit_) {
      e = direct_[c];
      if (e < 0) {
        e = static_cast<std::int32_t>(entries_.size());
        entries_.push_back(Entry{c, 0, 0, 0, false});
        direct_[c] = e;
      }
    } else {
      e = find_or_add_entry(c);
    }
    ++entries_[static_cast<std::size_t>(e)].full;
    b_entry_[j] = e;
    if (codes_now) b_code_[j] = static_cast<std::uint16_t>(e);
  }
  bool masked = false;
  for (Entry& e : entries_) e.count = e.full;
  if (isjunk_) {
    for (Entry& e : entries_) {
      if (isjunk_(e.symbol)) {
        e.junk = true;
        e.count = 0;
        masked = true;
      }
    }
  }
  if (autojunk_ && n >= 200) {
    const std::size_t ntest = n / 100 + 1;
    for (Entry& e : entries_) {
      if (!e.junk && e.count > ntest) {
        e.count = 0;
        masked = true;
      }
    }
  }
  positions_ready_ = false;
  dense_ok_ = entries_.size() < kCodeUnusableB;
  if (dense_ok_ && (masked || !codes_now)) {
    b_code_.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      const auto e = static_cast<std::size_t>(b_entry_[j]);
      b_code_[j] = entries_[e].count ? static_cast<std::uint16_t>(e) : kCodeUnusableB;
    }
  }
}

// b2j proper, for the sparse search: the positions of each element of b in
// ascending order. Short comparisons never need it.
void SequenceMatcher::ensure_positions() {
  if (positions_ready_) return;
  const std::size_t n = b_.size();
  std::uint32_t pos = 0;
  for (Entry& e : entries_) {
    e.first = pos;
    pos += e.full;
  }
  fill_.assign(entries_.size(), 0);
  positions_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const auto e = static_cast<std::size_t>(b_entry_[j]);
    positions_[entries_[e].first + fill_[e]++] = static_cast<std::uint32_t>(j);
  }
  if (j2len_.size() < n + 1) j2len_.resize(n + 1, Cell{0, 0});
  positions_ready_ = true;
}

void SequenceMatcher::map_a() {
  if (a_mapped_) return;
  a_entry_.resize(a_.size());
  if (dense_ok_) a_code_.resize(a_.size());
  for (std::size_t i = 0; i < a_.size(); ++i) {
    const Symbol c = a_[i];
    const std::int32_t e = c < direct_limit_ ? direct_[c] : find_entry(c);
    a_entry_[i] = e;
    if (dense_ok_)
      a_code_[i] = e >= 0 && entries_[static_cast<std::size_t>(e)].count ? static_cast<std::uint16_t>(e)
                                                                          : kCodeUnusableA;
  }
  a_mapped_ = true;
}

// difflib's j2len walk over b2j: for each row i, the runs ending at every j
// where a[i] may start or continue a match.
Match SequenceMatcher::longest_run_sparse(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
  ensure_positions();
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  if (stamp_ > std::numeric_limits<std::uint32_t>::max() - (ahi - alo) - 2) {
    std::fill(j2len_.begin(), j2len_.end(), Cell{0, 0});
    stamp_ = 0;
  }
  // A stamp no row wrote: the first row sees no earlier run.
  ++stamp_;
  Cell* const cells = j2len_.data();
  const std::uint32_t* const positions = positions_.data();
  const auto lo_b = static_cast<std::uint32_t>(blo);
  const auto hi_b = static_cast<std::uint32_t>(bhi);
  for (std::size_t i = alo; i < ahi; ++i) {
    const std::uint32_t prev = stamp_++;
    const std::uint32_t cur = stamp_;
    const std::int32_t ei = a_entry_[i];
    if (ei < 0) continue;
    const Entry& e = entries_[static_cast<std::size_t>(ei)];
    if (e.count == 0) continue;
    const std::uint32_t* first = positions + e.first;
    const std::uint32_t* last = first + e.full;
    if (*first < lo_b) first = std::lower_bound(first, last, lo_b);
    if (first == last) continue;
    if (last[-1] >= hi_b) last = std::lower_bound(first, last, hi_b);
    // Walking j downwards lets one array serve as both the previous row
    // (read at j) and this row (written at j + 1). Among equal run lengths
    // in a row the smallest j wins, as in difflib's upward walk.
    std::uint32_t row_best = 0, row_j = 0;
    for (const std::uint32_t* p = last; p != first;) {
      const std::uint32_t j = *--p;
      const Cell before = cells[j];
      const std::uint32_t k = (before.stamp == prev ? before.len : 0) + 1;
      cells[j + 1] = Cell{cur, k};
      if (k >= row_best) {
        row_best = k;
        row_j = j;
      }
    }
    if (row_best > bestsize) {
      besti = i + 1 - row_best;
      bestj = row_j + 1 - row_best;
      bestsize = row_best;
    }
  }
  return Match{besti, bestj, bestsize};
}

namespace {

// The same run lengths as a full table, row by row: k(i, j) = k(i-1, j-1) + 1
// where a[i] equals b[j] and b[j] may start a match, else 0. `ax` and `bx` are
// entry numbers (kCodeUnusableA/B where an element may not take part). The
// columns are copied into a block of fixed width W, padded with elements that
// match nothing, so that each row is a few whole vector operations. With
// fewer than 254 entries, codes and runs (at most W long) fit in 8 bits: T.
template <class T, std::size_t W>
[[gnu::always_inline]] inline Match dense_run_fixed(const std::uint16_t* ax, const std::uint16_t* bx,
                                                    std::size_t alo, std::size_t ahi, std::size_t blo,
                                                    std::size_t bhi) {
  constexpr T pad = static_cast<T>(sizeof(T) == 1 ? 0xFE : kCodeUnusableB);
  alignas(64) T b[W];
  // Index t + 1 of a row holds the run ending at column blo + t; index 0 stays 0.
  alignas(64) T row_a[W + 1] = {}, row_b[W + 1] = {};
  const std::size_t cols = bhi - blo;
  for (std::size_t t = 0; t < W; ++t) b[t] = t < cols && bx[blo + t] != kCodeUnusableB ? static_cast<T>(bx[blo + t]) : pad;
  T* prev = row_a;
  T* cur = row_b;
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // No run of a row is longer than the longest of the row before plus one:
  // while that bound cannot beat the best, the row's maximum is not needed.
  std::size_t bound = 0;
  for (std::size_t i = alo; i < ahi; ++i) {
    if (ax[i] == kCodeUnusableA) {
      for (std::size_t t = 0; t < W; ++t) cur[t + 1] = 0;
      bound = 0;
    } else if (bound + 1 <= bestsize) {
      const auto s = static_cast<T>(ax[i]);
      for (std::size_t t = 0; t < W; ++t) {
        const auto same = static_cast<T>(0u - static_cast<unsigned>(b[t] == s));
        cur[t + 1] = static_cast<T>((prev[t] + 1) & same);
      }
      ++bound;
    } else {
      const auto s = static_cast<T>(ax[i]);
      T row_best = 0;
      for (std::size_t t = 0; t < W; ++t) {
        const auto same = static_cast<T>(0u - static_cast<unsigned>(b[t] == s));
        const auto k = static_cast<T>((prev[t] + 1) & same);
        cur[t + 1] = k;
        row_best = std::max(row_best, k);
      }
      bound = row_best;
      if (row_best > bestsize) {
        std::size_t t = 0;
        while (cur[t + 1] != row_best) ++t;
        besti = i + 1 - row_best;
        bestj = blo + t + 1 - row_best;
        bestsize = row_best;
      }
    }
    std::swap(prev, cur);
  }
  return Match{besti, bestj, bestsize};
}

// The same for the tiny ranges left between matches, where setting up the
// vector block costs more than the table.
Match tiny_run(const std::uint16_t* ax, const std::uint16_t* bx, std::size_t alo, std::size_t ahi, std::size_t blo,
               std::size_t bhi) {
  std::uint8_t row_a[kDenseMaxColumns + 1] = {}, row_b[kDenseMaxColumns + 1] = {};
  std::uint8_t* prev = row_a;
  std::uint8_t* cur = row_b;
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  const std::size_t cols = bhi - blo;
  for (std::size_t i = alo; i < ahi; ++i) {
    const std::uint16_t s = ax[i];
    std::size_t row_best = 0, row_t = 0;
    for (std::size_t t = 0; t < cols; ++t) {
      const std::uint8_t k = s != kCodeUnusableA && bx[blo + t] == s ? static_cast<std::uint8_t>(prev[t] + 1) : 0;
      cur[t + 1] = k;
      if (k > row_best) row_best = k, row_t = t;
    }
    if (row_best > bestsize) {
      besti = i + 1 - row_best;
      bestj = blo + row_t + 1 - row_best;
      bestsize = row_best;
    }
    std::swap(prev, cur);
  }
  return Match{besti, bestj, bestsize};
}

template <class T>
[[gnu::always_inline]] inline Match dense_run(const std::uint16_t* ax, const std::uint16_t* bx, std::size_t alo,
                                              std::size_t ahi, std::size_t blo, std::size_t bhi) {
  const std::size_t cols = bhi - blo;
  if ((ahi - alo) * cols <= kTinyCells) return tiny_run(ax, bx, alo, ahi, blo, bhi);
  if (cols <= 16) return dense_run_fixed<T, 16>(ax, bx, alo, ahi, blo, bhi);
  if (cols <= 32) return dense_run_fixed<T, 32>(ax, bx, alo, ahi, blo, bhi);
  if (cols <= 48) return dense_run_fixed<T, 48>(ax, bx, alo, ahi, blo, bhi);
  return dense_run_fixed<T, kDenseMaxColumns>(ax, bx, alo, ahi, blo, bhi);
}

// Built for several instruction sets: this loop is most of the time of short
// comparisons.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "sse4.1", "default")))
#endif
Match dense_longest_run(const std::uint16_t* ax, const std::uint16_t* bx, std::size_t alo, std::size_t ahi,
                        std::size_t blo, std::size_t bhi, bool narrow) {
  if (narrow) return dense_run<std::uint8_t>(ax, bx, alo, ahi, blo, bhi);
  return dense_run<std::uint16_t>(ax, bx, alo, ahi, blo, bhi);
}

}  // namespace

Match SequenceMatcher::longest_run_dense(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
  return dense_longest_run(a_code_.data(), b_code_.data(), alo, ahi, blo, bhi, entries_.size() < 0xFE);
}

Match SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                          std::size_t bhi) {
  ahi = std::min(ahi, a_.size());
  bhi = std::min(bhi, b_.size());
  map_a();
  Match best{alo, blo, 0};
  if (alo < ahi && blo < bhi) {
    // The dense table wins while a row of b is short: no lookups, no branches,
    // and the compiler vectorises it. Both give the same run lengths.
    const std::size_t cols = bhi - blo;
    if (dense_ok_ && cols <= kDenseMaxColumns)
      best = longest_run_dense(alo, ahi, blo, bhi);
    else
      best = longest_run_sparse(alo, ahi, blo, bhi);
  }
  std::size_t besti = best.a, bestj = best.b, bestsize = best.size;

  const auto bjunk = [&](std::size_t j) { return entries_[static_cast<std::size_t>(b_entry_[j])].junk; };
  // Extend the match by elements that may not start one (popular ones
  // included), then soak up equal junk on both sides.
  while (besti > alo && bestj > blo && !bjunk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
    --besti, --bestj, ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && !bjunk(bestj + bestsize) &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  while (besti > alo && bestj > blo && bjunk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
    --besti, --bestj, ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && bjunk(bestj + bestsize) &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return Match{besti, bestj, bestsize};
}

const std::vector<Match>& SequenceMatcher::get_matching_blocks() {
  if (blocks_valid_) return blocks_;
  const std::size_t la = a_.size(), lb = b_.size();
  std::vector<Span>& queue = spans_;
  queue.assign(1, Span{0, la, 0, lb});
  queue_.clear();
  while (!queue.empty()) {
    const Span s = queue.back();
    queue.pop_back();
    const Match m = find_longest_match(s.alo, s.ahi, s.blo, s.bhi);
    if (m.size == 0) continue;
    queue_.push_back(m);
    if (s.alo < m.a && s.blo < m.b) queue.push_back({s.alo, m.a, s.blo, m.b});
    if (m.a + m.size < s.ahi && m.b + m.size < s.bhi)
      queue.push_back({m.a + m.size, s.ahi, m.b + m.size, s.bhi});
  }
  std::sort(queue_.begin(), queue_.end(),
            [](const Match& x, const Match& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  blocks_.clear();
  Match run{0, 0, 0};
  for (const Match& m : queue_) {
    if (run.a + run.size == m.a && run.b + run.size == m.b) {
      run.size += m.size;
    } else {
      if (run.size) blocks_.push_back(run);
      run = m;
    }
  }
  if (run.size) blocks_.push_back(run);
  blocks_.push_back(Match{la, lb, 0});
  blocks_valid_ = true;
  return blocks_;
}

std::vector<Opcode> SequenceMatcher::get_opcodes() {
  std::vector<Opcode> out;
  std::size_t i = 0, j = 0;
  for (const Match& m : get_matching_blocks()) {
    if (i < m.a && j < m.b) {
      out.push_back({OpTag::Replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      out.push_back({OpTag::Delete, i, m.a, j, m.b});
    } else if (j < m.b) {
      out.push_back({OpTag::Insert, i, m.a, j, m.b});
    }
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) out.push_back({OpTag::Equal, m.a, i, m.b, j});
  }
  return out;
}

namespace {
// difflib's _calculate_ratio, with the same floating-point steps.
inline double calculate_ratio(std::size_t matches, std::size_t length) {
  return length ? 2.0 * static_cast<double>(matches) / static_cast<double>(length) : 1.0;
}
}  // namespace

double SequenceMatcher::ratio() {
  std::size_t matches = 0;
  for (const Match& m : get_matching_blocks()) matches += m.size;
  return calculate_ratio(matches, a_.size() + b_.size());
}

double SequenceMatcher::quick_ratio() {
  map_a();
  avail_.resize(entries_.size());
  for (std::size_t e = 0; e < entries_.size(); ++e) avail_[e] = static_cast<std::int32_t>(entries_[e].full);
  std::size_t matches = 0;
  for (const std::int32_t e : a_entry_) {
    if (e < 0) continue;
    if (avail_[static_cast<std::size_t>(e)]-- > 0) ++matches;
  }
  return calculate_ratio(matches, a_.size() + b_.size());
}

double SequenceMatcher::real_quick_ratio() const {
  return calculate_ratio(std::min(a_.size(), b_.size()), a_.size() + b_.size());
}

std::vector<Opcode> opcodes_of(std::u32string_view a, std::u32string_view b) {
  SequenceMatcher m;
  m.set_seqs(a, b);
  return m.get_opcodes();
}

double ratio_of(std::u32string_view a, std::u32string_view b) {
  thread_local SequenceMatcher m;
  m.set_seqs(a, b);
  return m.ratio();
}

double ratio_of_utf8(std::string_view a, std::string_view b) {
  thread_local SequenceMatcher m;
  m.set_seqs_utf8(a, b);
  return m.ratio();
}

}  // namespace tavrel
