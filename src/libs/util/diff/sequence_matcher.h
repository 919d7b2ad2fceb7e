#pragma once
// A Ratcliff-Obershelp sequence matcher whose every answer (longest-match
// choice, automatic junk rule, matching blocks, opcodes, ratios) is the one
// Python's difflib.SequenceMatcher gives for the same inputs; prompts, the
// live diff and the IDE edits depend on those exact answers.
//
// Sequences are of 32-bit symbols: code points of a text, or the ids of lines
// interned with LineInterner (line_interner.h). The matcher keeps its buffers
// between uses, so one object reused across many pairs allocates next to
// nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/util/diff/line_interner.h"

namespace tavrel {

struct Match {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
  bool operator==(const Match&) const = default;
};

enum class OpTag : std::uint8_t { Replace, Delete, Insert, Equal };

struct Opcode {
  OpTag tag;
  std::size_t i1, i2, j1, j2;
  bool operator==(const Opcode&) const = default;
};

// "replace", "delete", "insert" or "equal".
std::string_view tag_name(OpTag tag);

class SequenceMatcher {
 public:
  // `isjunk` marks elements of b that may not start a match (difflib's isjunk);
  // `autojunk` enables the popular-element rule for b of 200 elements or more.
  using JunkPredicate = bool (*)(Symbol);
  explicit SequenceMatcher(JunkPredicate isjunk = nullptr, bool autojunk = true);

  // The sequences are copied.
  void set_seqs(std::u32string_view a, std::u32string_view b);
  void set_seq1(std::u32string_view a);
  void set_seq2(std::u32string_view b);
  // The code points of two UTF-8 texts, decoded in place.
  void set_seqs_utf8(std::string_view a, std::string_view b);

  Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi);
  // Sorted, adjacent blocks merged, ending with the (len a, len b, 0) sentinel.
  const std::vector<Match>& get_matching_blocks();
  std::vector<Opcode> get_opcodes();

  double ratio();
  double quick_ratio();
  double real_quick_ratio() const;

  std::size_t size_a() const { return a_.size(); }
  std::size_t size_b() const { return b_.size(); }

 private:
  struct Entry {
    Symbol symbol;
    std::uint32_t first;  // start of its positions in positions_
    std::uint32_t count;  // occurrences usable to start a match (0 once junk or popular)
    std::uint32_t full;   // occurrences in b, junk and popular ones included
    bool junk;
  };

  void chain_b();
  void ensure_positions();
  Match longest_run_sparse(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi);
  Match longest_run_dense(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi);
  void map_a();
  std::int32_t find_entry(Symbol s) const;
  std::int32_t find_or_add_entry(Symbol s);
  void clear_lookup();

  JunkPredicate isjunk_;
  bool autojunk_;
  std::u32string a_, b_;

  // b2j: for each distinct element of b its ascending positions.
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> fill_;
  bool positions_ready_ = false;
  std::vector<std::int32_t> b_entry_;  // entry of each position of b
  std::vector<std::int32_t> direct_;   // entry of symbols below direct_limit_, or -1
  Symbol direct_limit_ = 256;
  std::vector<std::int32_t> slots_;    // open addressing for the other symbols
  unsigned slot_bits_ = 0;
  bool slots_used_ = false;

  std::vector<std::int32_t> a_entry_;  // entry of each position of a, or -1
  std::vector<std::uint16_t> a_code_;  // entry numbers of a for the dense search
  bool a_mapped_ = false;

  // j2len of the longest-match search, stamped with the row that wrote it so
  // that no row needs clearing.
  struct Cell {
    std::uint32_t stamp;
    std::uint32_t len;
  };
  std::vector<Cell> j2len_;
  std::uint32_t stamp_ = 0;

  std::vector<std::uint16_t> b_code_;  // entry numbers of b for the dense search
  bool dense_ok_ = false;              // fewer entries than 16 bits can number

  std::vector<std::int32_t> avail_;
  std::vector<Match> blocks_;
  bool blocks_valid_ = false;
  struct Span {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<Span> spans_;
  std::vector<Match> queue_;
};

// Convenience over code points of two texts, autojunk on, no junk predicate.
std::vector<Opcode> opcodes_of(std::u32string_view a, std::u32string_view b);
// Reuses one matcher per thread: cheap to call for many short pairs.
double ratio_of(std::u32string_view a, std::u32string_view b);
double ratio_of_utf8(std::string_view a, std::string_view b);

}  // namespace tavrel
