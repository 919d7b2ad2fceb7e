/*
 * Compares two sequences of symbols the way difflib does: it looks for the longest common run,
 * then for more on either side of it, and derives edit steps and ratios from the blocks found.
 * Setting b builds an index from each symbol to its positions in b; a is translated into entries
 * of that index on first use, so a new b makes the translation stale. The blocks are kept until
 * either sequence is set again. Lines of text can be compared too, once they are interned as
 * symbols.
 */
#include "libs/util/sequence_matcher.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "libs/util/diff_unicode.h"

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
    : isjunk_(isjunk), autojunk_(autojunk) {
  std::fill(std::begin(direct_), std::end(direct_), -1);
}

void SequenceMatcher::set_seqs(std::u32string_view a, std::u32string_view b) {
  set_seq1(a);
  set_seq2(b);
}

// The index of b is left alone, so one b can be compared with many a at the cost of indexing it
// once.
void SequenceMatcher::set_seq1(std::u32string_view a) {
  a_.assign(a);
  a_mapped_ = false;
  blocks_valid_ = false;
}

void SequenceMatcher::set_seq2(std::u32string_view b) {
  // Positions in b are stored in 32 bits. The check comes before any change, so after a throw the
  // earlier b and its index still stand.
  if (b.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("sequence too long for the matcher");
  b_.assign(b);
  chain_b();
  a_mapped_ = false;
  blocks_valid_ = false;
}

// Must run while entries_ still holds the old symbols: they tell which cells of direct_ to reset.
void SequenceMatcher::clear_lookup() {
  for (const Entry& e : entries_)
    if (e.symbol < 256) direct_[e.symbol] = -1;
  if (slots_used_) {
    std::fill(slots_.begin(), slots_.end(), -1);
    slots_used_ = false;
  }
}

namespace {
inline std::uint32_t slot_hash(Symbol s, unsigned bits) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(s) * 2654435761u) >> (32 - bits);
}
}  // namespace

std::int32_t SequenceMatcher::find_entry(Symbol s) const {
  if (s < 256) return direct_[s];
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
  if (s < 256) {
    if (direct_[s] < 0) direct_[s] = add();
    return direct_[s];
  }
  if (!slots_used_) {
    // Sized for every element of b being distinct: the table stays at most half full.
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * b_.size()) ++bits;
    // A table of the same size is reused as it is, since clear_lookup has set it back to -1. With
    // 100 elements in b, bits grows to 8, giving 256 slots.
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

// A counting sort: count each symbol, give each entry a stretch of positions_, then fill the
// stretches. For b = "abca" the entries a, b, c start at 0, 2 and 3, and positions_ becomes 0, 3,
// 1, 2.
void SequenceMatcher::chain_b() {
  clear_lookup();
  entries_.clear();
  const std::size_t n = b_.size();
  b_entry_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t e = find_or_add_entry(b_[j]);
    ++entries_[static_cast<std::size_t>(e)].full;
    b_entry_[j] = e;
  }
  std::uint32_t pos = 0;
  for (Entry& e : entries_) {
    e.first = pos;
    pos += e.full;
  }
  positions_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    Entry& e = entries_[static_cast<std::size_t>(b_entry_[j])];
    // count is the fill cursor here and ends equal to full. Going up in j leaves each stretch
    // ascending, which the binary searches in find_longest_match need.
    positions_[e.first + e.count++] = static_cast<std::uint32_t>(j);
  }
  if (isjunk_) {
    for (Entry& e : entries_) {
      if (isjunk_(e.symbol)) {
        e.junk = true;
        // A zero count keeps the symbol from starting a match; full stays, because quick_ratio
        // counts it.
        e.count = 0;
      }
    }
  }
  if (autojunk_ && n >= 200) {
    // With n = 200 the limit is 3, so a symbol seen four times starts no match. It is not marked
    // junk, so a match may still grow over it.
    const std::size_t ntest = n / 100 + 1;
    for (Entry& e : entries_)
      if (!e.junk && e.count > ntest) e.count = 0;
  }
  if (j2len_.size() < n + 1) j2len_.resize(n + 1, Cell{0, 0});
}

void SequenceMatcher::map_a() {
  if (a_mapped_) return;
  a_entry_.resize(a_.size());
  for (std::size_t i = 0; i < a_.size(); ++i) a_entry_[i] = find_entry(a_[i]);
  a_mapped_ = true;
}

Match SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                          std::size_t bhi) {
  ahi = std::min(ahi, a_.size());
  bhi = std::min(bhi, b_.size());
  map_a();
  std::size_t besti = alo, bestj = blo, bestsize = 0;

  if (alo < ahi && blo < bhi) {
    // The call uses one stamp plus one for each row. Before they could wrap round and make old
    // cells look current, the cells are wiped and the count restarts.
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
      // The stamp advances before the skips below, so a row without matches leaves no cells of its
      // own and ends the runs of the row before it.
      const std::uint32_t prev = stamp_++;
      const std::uint32_t cur = stamp_;
      const std::int32_t ei = a_entry_[i];
      if (ei < 0) continue;
      const Entry& e = entries_[static_cast<std::size_t>(ei)];
      if (e.count == 0) continue;
      const std::uint32_t* first = positions + e.first;
      const std::uint32_t* last = first + e.count;
      if (*first < lo_b) first = std::lower_bound(first, last, lo_b);
      if (first == last) continue;
      if (last[-1] >= hi_b) last = std::lower_bound(first, last, hi_b);
      // Walking j downwards lets one array serve as both the previous row
      // (read at j) and this row (written at j + 1). Among equal run lengths
      // in a row the smallest j wins, as in difflib's upward walk.
      std::uint32_t row_best = 0, row_j = 0;
      for (const std::uint32_t* p = last; p != first;) {
        const std::uint32_t j = *--p;
        // For j == blo this cell was not written in this call, so a run cannot reach back before
        // blo.
        const Cell before = cells[j];
        const std::uint32_t k = (before.stamp == prev ? before.len : 0) + 1;
        cells[j + 1] = Cell{cur, k};
        if (k >= row_best) {
          row_best = k;
          row_j = j;
        }
      }
      // Strictly greater, so the earliest row in a wins a tie. A run of 3 ending at a[5] and b[7]
      // starts at 3 and 5.
      if (row_best > bestsize) {
        besti = i + 1 - row_best;
        bestj = row_j + 1 - row_best;
        bestsize = row_best;
      }
    }
  }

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
  // These loops also run when no match was found, starting from alo and blo. If a and b are both
  // two junk spaces, the rows find nothing and this loop returns a match of size 2.
  while (besti + bestsize < ahi && bestj + bestsize < bhi && bjunk(bestj + bestsize) &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return Match{besti, bestj, bestsize};
}

const std::vector<Match>& SequenceMatcher::get_matching_blocks() {
  if (blocks_valid_) return blocks_;
  const std::size_t la = a_.size(), lb = b_.size();
  // The local queue is spans_, a stack of ranges still to be searched, used in place of recursion;
  // the member queue_ gathers the matches. The order of the search does not matter, as they are
  // sorted afterwards.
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
  // Joins matches that touch in both sequences: (0, 0, 2) and (2, 2, 3) become (0, 0, 5). The
  // empty starting run is never stored.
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
  // The closing block of size 0 lets get_opcodes emit what is left after the last match.
  blocks_.push_back(Match{la, lb, 0});
  blocks_valid_ = true;
  return blocks_;
}

// Each gap before a block becomes one edit step, then the block itself an Equal. "abx" against
// "aby" has the blocks (0, 0, 2) and (3, 3, 0), giving Equal for 0 to 2 and Replace for 2 to 3.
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

// An upper bound for ratio() that ignores order: each symbol of a uses up one equal symbol of b.
// "abcd" against "dcba" gives 1.0 here, but 0.25 from ratio(), which finds a single match.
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

// A still looser bound, from the lengths alone: no more elements can match than the shorter
// sequence has.
double SequenceMatcher::real_quick_ratio() const {
  return calculate_ratio(std::min(a_.size(), b_.size()), a_.size() + b_.size());
}

// The id is the number of distinct lines seen before, so "x", "y", "x" give 0, 1, 0. Both sides of
// a comparison must go through the same interner.
Symbol LineInterner::intern(std::string_view line) {
  const auto [it, added] = ids_.try_emplace(line, static_cast<Symbol>(ids_.size()));
  return it->second;
}

std::u32string LineInterner::intern_all(const std::vector<std::string_view>& lines) {
  std::u32string out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(intern(l));
  return out;
}

std::vector<Opcode> opcodes_of(std::u32string_view a, std::u32string_view b) {
  SequenceMatcher m;
  m.set_seqs(a, b);
  return m.get_opcodes();
}

double ratio_of(std::u32string_view a, std::u32string_view b) {
  // Kept for each thread so that its buffers are reused between calls.
  thread_local SequenceMatcher m;
  m.set_seqs(a, b);
  return m.ratio();
}

double ratio_of_utf8(std::string_view a, std::string_view b) {
  thread_local std::u32string a32, b32;
  decode_utf8_into(a, a32);
  decode_utf8_into(b, b32);
  return ratio_of(a32, b32);
}

}  // namespace tavrel
