/*
 * Lists two sequences of lines as a diff, working at two levels. Lines are first reduced to ids
 * and matched as whole symbols; runs found equal, deleted or inserted are written straight out. A
 * replaced run is searched for its most similar pair of lines, which is matched again character by
 * character to produce hint lines, and the parts before and after that pair are treated the same
 * way. Output goes into one shared buffer in final order, so work must be processed strictly left
 * to right.
 */
#include "libs/util/diff/diff_ndiff.h"

#include <cstddef>

#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"

namespace tavrel {
namespace {

// Such characters cannot start a match in cruncher_, but they can extend one.
bool is_character_junk(Symbol c) { return c == U' ' || c == U'\t'; }

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Keeps references to both line lists, so they must outlive it; compare() moves the listing out,
// so an object serves one call.
class Differ {
 public:
  Differ(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) : a_(a), b_(b) {}

  NdiffListing compare() {
    std::size_t bytes = 0;
    for (std::string_view l : a_) bytes += l.size() + 2;
    for (std::string_view l : b_) bytes += l.size() + 2;
    out_.reserve(a_.size() + b_.size(), bytes);
    // One interner serves both lists, so equal lines get the same id on either side.
    LineInterner interner;
    interner.reserve(a_.size() + b_.size());
    a_ids_ = interner.intern_all(a_);
    b_ids_ = interner.intern_all(b_);
    SequenceMatcher lines;
    lines.set_seqs(a_ids_, b_ids_);
    for (const Opcode& op : lines.get_opcodes()) {
      switch (op.tag) {
        case OpTag::Replace:
          replace_block(op.i1, op.i2, op.j1, op.j2);
          break;
        case OpTag::Delete:
          dump("- ", a_, op.i1, op.i2);
          break;
        case OpTag::Insert:
          dump("+ ", b_, op.j1, op.j2);
          break;
        case OpTag::Equal:
          dump("  ", a_, op.i1, op.i2);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // Pending work of the replace recursion, kept on an explicit stack so that a
  // long run of changed lines cannot exhaust the call stack.
  struct Work {
    bool sync;  // false: a sub-range to diff; true: the synch pair (alo, blo)
    bool identical;
    std::size_t alo, ahi, blo, bhi;
  };

  // The code points of the lines of one replaced block, decoded once.
  struct Decoded {
    std::u32string chars;
    std::vector<std::size_t> starts;  // starts[k]..starts[k + 1] is line lo + k
    std::size_t lo = 0;
    // The lines "ab" and "c" give chars "abc" and starts 0, 2, 3, so the second line is substr(2,
    // 1).
    void load(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
      chars.clear();
      starts.assign(1, 0);
      lo = from;
      for (std::size_t i = from; i < to; ++i) {
        decode_utf8_into(lines[i], scratch);
        chars += scratch;
        starts.push_back(chars.size());
      }
    }
    std::u32string_view line(std::size_t i) const {
      return std::u32string_view(chars).substr(starts[i - lo], starts[i - lo + 1] - starts[i - lo]);
    }
    std::u32string scratch;
  };

  void emit(std::string_view prefix, std::string_view line) { out_.add(prefix, line); }

  void dump(std::string_view prefix, const std::vector<std::string_view>& x, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) emit(prefix, x[i]);
  }

  void plain_replace(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    // The shorter block goes first.
    if (bhi - blo < ahi - alo) {
      dump("+ ", b_, blo, bhi);
      dump("- ", a_, alo, ahi);
    } else {
      dump("- ", a_, alo, ahi);
      dump("+ ", b_, blo, bhi);
    }
  }

  // Sub-ranges index into the block decoded here, so both loads must precede the loop. A range
  // with lines on one side only is listed as is, and one empty on both sides writes nothing.
  void replace_block(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    a_chars_.load(a_, alo, ahi);
    b_chars_.load(b_, blo, bhi);
    stack_.push_back(Work{false, false, alo, ahi, blo, bhi});
    while (!stack_.empty()) {
      const Work w = stack_.back();
      stack_.pop_back();
      if (w.sync) {
        emit_synch_pair(w.alo, w.blo, w.identical);
      } else if (w.alo < w.ahi && w.blo < w.bhi) {
        fancy_replace(w.alo, w.ahi, w.blo, w.bhi);
      } else if (w.alo < w.ahi) {
        dump("- ", a_, w.alo, w.ahi);
      } else if (w.blo < w.bhi) {
        dump("+ ", b_, w.blo, w.bhi);
      }
    }
  }

  // Synchs on the most similar pair of lines (ratio above 0.75), else on the
  // first identical pair, else gives up and lists both blocks.
  void fancy_replace(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    // Starts just below the cutoff, so pairs at 0.74 or less are never recorded. "abcd" against
    // "abce" shares 3 characters, 2 * 3 / 8 = 0.75, and is accepted. The strict comparison keeps
    // the first of equally good pairs.
    double best_ratio = 0.74;
    const double cutoff = 0.75;
    std::size_t best_i = 0, best_j = 0, eqi = kNone, eqj = kNone;
    for (std::size_t j = blo; j < bhi; ++j) {
      // Indexing the second sequence is the costly part, so it is set once per j while the first
      // varies.
      cruncher_.set_seq2(b_chars_.line(j));
      cruncher_b_ = j;
      for (std::size_t i = alo; i < ahi; ++i) {
        if (a_ids_[i] == b_ids_[j]) {
          if (eqi == kNone) eqi = i, eqj = j;
          continue;
        }
        cruncher_.set_seq1(a_chars_.line(i));
        cruncher_a_ = i;
        // Cheap upper bounds first; they never exceed the ratio's own answer.
        if (cruncher_.real_quick_ratio() > best_ratio && cruncher_.quick_ratio() > best_ratio) {
          const double r = cruncher_.ratio();
          if (r > best_ratio) best_ratio = r, best_i = i, best_j = j;
        }
      }
    }
    bool identical = false;
    if (best_ratio < cutoff) {
      if (eqi == kNone) {
        plain_replace(alo, ahi, blo, bhi);
        return;
      }
      best_i = eqi, best_j = eqj, identical = true;
    }
    // Pushed in reverse, because the stack hands back the last entry first: the part before the
    // pair, the pair, then the part after. With a 0..3, b 0..2 and best pair (1, 0), that is a[0,
    // 1) alone, the pair, then a[2, 3) against b[1, 2).
    stack_.push_back(Work{false, false, best_i + 1, ahi, best_j + 1, bhi});
    stack_.push_back(Work{true, identical, best_i, best_i + 1, best_j, best_j + 1});
    stack_.push_back(Work{false, false, alo, best_i, blo, best_j});
  }

  void emit_synch_pair(std::size_t i, std::size_t j, bool identical) {
    if (identical) {
      emit("  ", a_[i]);
      return;
    }
    const std::u32string_view aline = a_chars_.line(i);
    const std::u32string_view bline = b_chars_.line(j);
    // Often the pair was the last one rated: its matching is cached.
    if (cruncher_a_ != i || cruncher_b_ != j) {
      cruncher_.set_seqs(aline, bline);
      cruncher_a_ = i, cruncher_b_ = j;
    }
    // One mark per character of each line. "abc" against "abxc" gives only blanks for the first,
    // which then gets no hint, and "  + " for the second, written as "?   +".
    std::u32string atags, btags;
    for (const Opcode& op : cruncher_.get_opcodes()) {
      const std::size_t la = op.i2 - op.i1, lb = op.j2 - op.j1;
      switch (op.tag) {
        case OpTag::Replace:
          atags.append(la, U'^');
          btags.append(lb, U'^');
          break;
        case OpTag::Delete:
          atags.append(la, U'-');
          break;
        case OpTag::Insert:
          btags.append(lb, U'+');
          break;
        case OpTag::Equal:
          atags.append(la, U' ');
          btags.append(lb, U' ');
          break;
      }
    }
    emit("- ", a_[i]);
    emit_hint(aline, atags);
    emit("+ ", b_[j]);
    emit_hint(bline, btags);
  }

  // A hint line keeps the line's own whitespace under unchanged characters so
  // that its marks line up under tabs.
  void emit_hint(std::u32string_view line, std::u32string& tags) {
    const std::size_t n = std::min(line.size(), tags.size());
    for (std::size_t k = 0; k < n; ++k)
      if (tags[k] == U' ' && is_python_space(line[k])) tags[k] = line[k];
    tags.resize(n);
    const std::u32string_view kept = rstrip(tags);
    if (kept.empty()) return;
    // This is the buffer of the whole listing, so only append to it; the line does not count until
    // close_line records its end.
    std::string& s = out_.open_line();
    s += "? ";
    for (char32_t c : kept) append_utf8(s, c);
    s.push_back('\n');
    out_.close_line();
  }

  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  std::u32string a_ids_, b_ids_;
  Decoded a_chars_, b_chars_;
  // The second argument also bars frequent characters of a b line of 200 or more from starting a
  // match: at 200, those occurring more than 3 times.
  SequenceMatcher cruncher_{is_character_junk, true};
  // They stay valid when another block is loaded: the indices are into the full lists and the
  // matcher copies its text.
  std::size_t cruncher_a_ = kNone, cruncher_b_ = kNone;  // the lines it holds
  std::vector<Work> stack_;
  NdiffListing out_;
};

}  // namespace

std::vector<std::string> NdiffListing::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

// The listing owns its text, so it outlives the temporary Differ and the input lines.
NdiffListing ndiff_listing(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return Differ(a, b).compare();
}

std::vector<std::string> ndiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return ndiff_listing(a, b).to_vector();
}

std::vector<std::string> ndiff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::vector<std::string_view> av(a.begin(), a.end()), bv(b.begin(), b.end());
  return ndiff(av, bv);
}

}  // namespace tavrel
