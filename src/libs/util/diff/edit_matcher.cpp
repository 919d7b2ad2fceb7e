// The three levels of apply_text_edit. Lines are cut at LF only (a CR before
// it belongs to the line end): a file's line ends are LF or CR LF, and a
// U+2028 inside a string literal must not split a line of code.

#include "libs/util/diff/edit_matcher.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/util/diff/sequence_matcher.h"
#include "libs/util/text/text.h"

namespace tavrel {
namespace edit_matcher_impl {

constexpr double kFuzzyThreshold = 0.9;
constexpr std::size_t kListedPlaces = 10;
constexpr std::size_t kShownLines = 40;
constexpr std::size_t kShownLineBytes = 300;
// Above these sizes old_text is compared with regions line by line rather
// than character by character, which would cost the product of the lengths.
constexpr std::size_t kCharCompareLimit = 8000;
constexpr std::size_t kCharCompareLines = 400;
// Code points (or lines) the fuzzy level may scan for the cheap bounds, and
// compare in full, before it gives up: first and last lines that occur
// everywhere (a "}") must not make one edit take minutes.
constexpr std::size_t kFuzzyScanBudget = 40'000'000;
constexpr std::size_t kFuzzyCompareBudget = 1'000'000;

struct Line {
  std::size_t offset;     // of its first byte in the text
  std::string_view body;  // without its line end
  std::string_view end;   // "\n", "\r\n" or "" (the last line)
};

std::vector<Line> cut_lines(std::string_view s) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({start, s.substr(start), {}});
      break;
    }
    const std::size_t body_end = lf > start && s[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({start, s.substr(start, body_end - start), s.substr(body_end, lf + 1 - body_end)});
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> line_bodies(std::string_view s) {
  std::vector<std::string_view> out;
  for (const Line& l : cut_lines(s)) out.push_back(l.body);
  return out;
}

bool is_edit_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view indentation_of(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

// A line as the whitespace-insensitive level compares it.
std::string_view line_key(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_edit_space(s[b])) ++b;
  while (e > b && is_edit_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The file's line end: CR LF when most of its lines end so.
std::string_view file_newline(const std::vector<Line>& lines) {
  std::size_t crlf = 0, lf = 0;
  for (const Line& l : lines) {
    if (l.end == "\r\n") ++crlf;
    else if (l.end == "\n") ++lf;
  }
  return crlf > lf ? std::string_view("\r\n") : std::string_view("\n");
}

// `s` with every line end turned into `newline`.
std::string with_newlines(std::string_view s, std::string_view newline) {
  std::string out;
  out.reserve(s.size());
  for (const Line& l : cut_lines(s)) {
    out += l.body;
    if (!l.end.empty()) out += newline;
  }
  return out;
}

std::size_t newlines_in(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Region {
  std::size_t first, last;  // 0-based, inclusive
  double similarity = 1.0;
};

// The first places of `total`, by their lines.
std::string place_list(const std::vector<Region>& places, std::size_t total, bool ranges) {
  std::string out = total == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < places.size() && i < kListedPlaces; ++i) {
    if (i) out += ", ";
    out += std::to_string(places[i].first + 1);
    if (ranges && places[i].last != places[i].first) out += "-" + std::to_string(places[i].last + 1);
  }
  const std::size_t listed = std::min(places.size(), kListedPlaces);
  if (total > listed) out += " and " + std::to_string(total - listed) + " more";
  return out;
}

std::string lines_range(const Region& r) {
  if (r.first == r.last) return "line " + std::to_string(r.first + 1);
  return "lines " + std::to_string(r.first + 1) + "-" + std::to_string(r.last + 1);
}

// The width of an indentation when a tab counts `tab` columns.
std::size_t indent_columns(std::string_view indent, std::size_t tab) {
  std::size_t cols = 0;
  for (char c : indent) cols += c == '\t' ? tab : 1;
  return cols;
}

std::string render_indent(std::size_t cols, bool tabs, std::size_t tab) {
  if (!tabs) return std::string(cols, ' ');
  return std::string(cols / tab, '\t') + std::string(cols % tab, ' ');
}

// Shifts new_text's lines from old_text's indentation to the region's: by
// the columns between them, in the file's tabs or spaces.
class Reindenter {
 public:
  // `pairs`: (old_text line, file line) that correspond, the one the shift is
  // read from first. `file_uses_tabs` decides when the region's lines have no
  // indentation to tell.
  Reindenter(const std::vector<std::pair<std::string_view, std::string_view>>& pairs, bool file_uses_tabs) {
    for (const auto& p : pairs) active_ = active_ || indentation_of(p.first) != indentation_of(p.second);
    if (!active_) return;
    bool told = false;
    for (const auto& p : pairs) {
      const std::string_view to = indentation_of(p.second);
      if (to.empty() || told) continue;
      tabs_ = to.find('\t') != std::string_view::npos;
      told = true;
    }
    if (!told) tabs_ = file_uses_tabs;
    for (const auto& p : pairs) known_.emplace(indentation_of(p.first), indentation_of(p.second));
    // A model that turned tabs into spaces (or back) used some tab width: the
    // one that makes every pair's shift the same, 4 when none does.
    const auto shift = [](const auto& p, std::size_t w) {
      return static_cast<long>(indent_columns(indentation_of(p.second), w)) -
             static_cast<long>(indent_columns(indentation_of(p.first), w));
    };
    shift_ = shift(pairs.front(), tab_);
    for (std::size_t w : {4, 8, 2, 3}) {
      const bool consistent =
          std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) { return shift(p, w) == shift(pairs[0], w); });
      if (consistent) {
        tab_ = w;
        shift_ = shift(pairs.front(), w);
        break;
      }
    }
  }

  std::string apply(std::string_view line) const {
    if (!active_ || line_key(line).empty()) return std::string(line);
    const std::string_view indent = indentation_of(line);
    // An indentation old_text has is the one its region has there.
    if (const auto it = known_.find(indent); it != known_.end())
      return std::string(it->second) + std::string(line.substr(indent.size()));
    const long cols = static_cast<long>(indent_columns(indent, tab_)) + shift_;
    return render_indent(static_cast<std::size_t>(std::max(0L, cols)), tabs_, tab_) +
           std::string(line.substr(indent.size()));
  }

 private:
  bool active_ = false;
  bool tabs_ = false;
  std::size_t tab_ = 4;
  long shift_ = 0;
  std::map<std::string_view, std::string_view> known_;  // the first pair's where old_text repeats one
};

bool mostly_tabs(const std::vector<Line>& lines) {
  std::size_t tabs = 0, spaces = 0;
  for (const Line& l : lines) {
    if (l.body.empty() || line_key(l.body).empty()) continue;
    if (l.body[0] == '\t') ++tabs;
    else if (l.body[0] == ' ') ++spaces;
  }
  return tabs > spaces;
}

std::u32string normalized(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  std::string joined;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) joined += '\n';
    joined += line_key(lines[i]);
  }
  return decode_utf8(joined);
}

class EditMatcher {
 public:
  EditMatcher(std::string_view text, std::string_view old_text, std::string_view new_text)
      : text_(text), old_text_(old_text), new_text_(new_text), lines_(cut_lines(text)),
        newline_(file_newline(lines_)), old_(line_bodies(old_text)) {
    for (const Line& l : lines_) {
      bodies_.push_back(l.body);
      keys_.push_back(line_key(l.body));
    }
    for (std::string_view o : old_) old_keys_.push_back(line_key(o));
    file_symbols_ = interner_.intern_all(keys_);
    old_symbols_ = interner_.intern_all(old_keys_);
    key_offsets_.push_back(0);
    for (std::string_view k : keys_) key_offsets_.push_back(key_offsets_.back() + k.size() + 1);
    std::size_t old_size = 0;
    for (std::string_view k : old_keys_) old_size += k.size() + 1;
    by_chars_ = old_size <= kCharCompareLimit && old_.size() <= kCharCompareLines;
    old_cost_ = by_chars_ ? old_size : old_.size();
    if (old_.empty()) return;
    if (by_chars_) char_matcher_.set_seq2(normalized(old_, 0, old_.size() - 1));
    else line_matcher_.set_seq2(old_symbols_);
  }

  TextEditOutcome run() {
    if (old_text_.empty())
      return refuse(
          "old_text is empty: give the lines to replace, copied from the file (to create a file, write it whole)");
    if (auto done = exact()) return *std::move(done);
    if (auto done = by_lines(whitespace_places(), EditMatchLevel::Whitespace)) return *std::move(done);
    if (auto done = by_lines(fuzzy_places(), EditMatchLevel::Fuzzy)) return *std::move(done);
    if (fuzzy_gave_up_)
      return refuse(
          "old_text matches nothing exactly, and its first and last lines occur in too many places to compare the "
          "lines between them; copy old_text exactly as the file has it, with more distinctive first and last lines");
    return refuse(nearest());
  }

 private:
  static TextEditOutcome refuse(std::string message) {
    TextEditOutcome out;
    out.error = std::move(message);
    return out;
  }

  std::optional<TextEditOutcome> exact() {
    const std::string needle = with_newlines(old_text_, newline_);
    // Occurrences, and the lines they start on (two may share one).
    std::size_t count = 0, first_at = 0, line = 0, counted_to = 0, lines_with = 0;
    std::vector<Region> places;
    for (std::size_t at = text_.find(needle); at != std::string_view::npos; at = text_.find(needle, at + 1)) {
      if (count++ == 0) first_at = at;
      const std::size_t before = line;
      line += newlines_in(text_.substr(counted_to, at - counted_to));
      counted_to = at;
      if (lines_with == 0 || line != before) {
        ++lines_with;
        if (places.size() < kListedPlaces) places.push_back({line, line});
      }
    }
    if (count == 0) return std::nullopt;
    if (count > 1)
      return refuse("old_text matches " + std::to_string(count) + " places (" + place_list(places, lines_with, false) +
                    "); include more surrounding lines so it matches one");
    TextEditOutcome out;
    out.applied = true;
    out.level = EditMatchLevel::Exact;
    out.text.reserve(text_.size() + new_text_.size());
    out.text.append(text_.substr(0, first_at));
    out.text += exact_replacement(first_at);
    out.text.append(text_.substr(first_at + needle.size()));
    out.first_line = line + 1;
    out.last_line = out.first_line + newlines_in(std::string_view(needle).substr(0, needle.size() - 1));
    return out;
  }

  // new_text as it replaces an exact match at `at`. One line found after
  // its indentation (the model copied it without) is the start of a block
  // that new_text's further lines continue at the line's own indentation.
  std::string exact_replacement(std::size_t at) const {
    const std::size_t line_start = text_.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = at == 0 || line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::string_view before = text_.substr(from, at - from);
    if (old_.size() != 1 || before.empty() || indentation_of(before).size() != before.size())
      return with_newlines(new_text_, newline_);
    const std::string found_line = std::string(before) + std::string(old_.front());
    const Reindenter reindent({{old_.front(), found_line}}, mostly_tabs(lines_));
    std::string out;
    const std::vector<Line> added = cut_lines(new_text_);
    for (std::size_t i = 0; i < added.size(); ++i) {
      out += i == 0 ? std::string(added[i].body) : reindent.apply(added[i].body);
      if (!added[i].end.empty()) out += newline_;
    }
    return out;
  }

  std::vector<Region> whitespace_places() const {
    std::vector<Region> places;
    const std::size_t n = old_keys_.size();
    if (n == 0 || n > keys_.size()) return places;
    const std::u32string_view file(file_symbols_);
    for (std::size_t s = file.find(old_symbols_); s != std::u32string_view::npos; s = file.find(old_symbols_, s + 1))
      places.push_back({s, s + n - 1});
    return places;
  }

  // Regions whose first and last lines are old_text's (indentation aside) and
  // whose lines, stripped, are at least 90 % similar to old_text's. Regions
  // that overlap are one place, the most similar of them standing for it.
  std::vector<Region> fuzzy_places() {
    std::vector<Region> places;
    const std::size_t n = old_keys_.size();
    if (n < 2 || keys_.size() < 2) return places;
    const std::size_t slack = std::max<std::size_t>(2, n / 4);
    std::vector<Region> candidates;
    for (std::size_t s = 0; s + 1 < keys_.size(); ++s) {
      if (file_symbols_[s] != old_symbols_.front()) continue;
      const std::size_t lo = s + std::max<std::size_t>(1, n > slack + 1 ? n - 1 - slack : 1);
      const std::size_t hi = std::min(keys_.size() - 1, s + n - 1 + slack);
      for (std::size_t e = lo; e <= hi; ++e) {
        if (file_symbols_[e] != old_symbols_.back()) continue;
        const std::size_t cost = region_cost(s, e);
        if (2.0 * static_cast<double>(std::min(cost, old_cost_)) / static_cast<double>(cost + old_cost_) <
            kFuzzyThreshold)
          continue;
        const double r = similarity(s, e, kFuzzyThreshold);
        if (scanned_ > kFuzzyScanBudget || compared_ > kFuzzyCompareBudget) {
          fuzzy_gave_up_ = true;
          return {};
        }
        if (r >= kFuzzyThreshold) candidates.push_back({s, e, r});
      }
    }
    for (const Region& c : candidates) {
      if (!places.empty() && c.first <= places.back().last) {
        places.back().last = std::max(places.back().last, c.last);
        if (c.similarity > best_.back().similarity) best_.back() = c;
        continue;
      }
      places.push_back(c);
      best_.push_back(c);
    }
    return places;
  }

  std::optional<TextEditOutcome> by_lines(const std::vector<Region>& places, EditMatchLevel level) {
    if (places.empty()) return std::nullopt;
    if (places.size() > 1) {
      if (level == EditMatchLevel::Whitespace)
        return refuse("old_text matches " + std::to_string(places.size()) +
                      " places once indentation and trailing spaces are ignored (" +
                      place_list(places, places.size(), false) +
                      "); include more surrounding lines so it matches one");
      return refuse("old_text matches no place exactly but resembles " + std::to_string(places.size()) + " places (" +
                    place_list(places, places.size(), true) +
                    "); include more surrounding lines, copied exactly, so it matches one");
    }
    const Region region = level == EditMatchLevel::Fuzzy ? best_.front() : places.front();
    return replace_lines(region, level);
  }

  TextEditOutcome replace_lines(const Region& region, EditMatchLevel level) {
    // Lines of old_text and of the region that correspond: all of them when
    // they were matched one to one, the anchors otherwise.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    const auto add_pair = [&](std::string_view o, std::string_view f) {
      if (!line_key(o).empty()) pairs.emplace_back(o, f);
    };
    if (level == EditMatchLevel::Fuzzy) {
      // The lines the two have in common, in order, and those that stand one
      // for one in the same place (a reworded line tells its indentation when
      // no other line does).
      LineInterner interner;
      const std::vector<std::string_view> region_keys(keys_.begin() + static_cast<std::ptrdiff_t>(region.first),
                                                      keys_.begin() + static_cast<std::ptrdiff_t>(region.last) + 1);
      const std::u32string a = interner.intern_all(old_keys_);
      const std::u32string b = interner.intern_all(region_keys);
      SequenceMatcher matcher(nullptr, false);
      matcher.set_seqs(a, b);
      for (const Opcode& op : matcher.get_opcodes()) {
        if (op.tag != OpTag::Equal && op.tag != OpTag::Replace) continue;
        if (op.i2 - op.i1 != op.j2 - op.j1) continue;
        for (std::size_t k = 0; k < op.i2 - op.i1; ++k) add_pair(old_[op.i1 + k], bodies_[region.first + op.j1 + k]);
      }
      // Lines in common first: the shift is read from the first pair.
      std::stable_partition(pairs.begin(), pairs.end(),
                            [](const auto& p) { return line_key(p.first) == line_key(p.second); });
    } else {
      for (std::size_t i = 0; i < old_.size(); ++i) add_pair(old_[i], bodies_[region.first + i]);
    }
    const Reindenter reindent(pairs, mostly_tabs(lines_));

    TextEditOutcome out;
    out.applied = true;
    out.level = level;
    out.first_line = region.first + 1;
    out.last_line = region.last + 1;
    out.text.append(text_.substr(0, lines_[region.first].offset));
    const std::vector<std::string_view> added = line_bodies(new_text_);
    for (std::size_t i = 0; i < added.size(); ++i) {
      out.text += reindent.apply(added[i]);
      out.text += i + 1 < added.size() ? newline_ : lines_[region.last].end;
    }
    const Line& last = lines_[region.last];
    out.text.append(text_.substr(last.offset + last.body.size() + last.end.size()));
    return out;
  }

  // Code points (or lines) of a region as the similarity sees them.
  std::size_t region_cost(std::size_t first, std::size_t last) const {
    return by_chars_ ? key_offsets_[last + 1] - key_offsets_[first] : last + 1 - first;
  }

  // How similar lines [first, last] are to old_text, both stripped of
  // indentation and trailing spaces; 0 once it is plain that they are
  // less similar than `at_least`.
  double similarity(std::size_t first, std::size_t last, double at_least) {
    SequenceMatcher& m = by_chars_ ? char_matcher_ : line_matcher_;
    if (by_chars_) m.set_seq1(normalized(bodies_, first, last));
    else m.set_seq1(std::u32string_view(file_symbols_).substr(first, last + 1 - first));
    const std::size_t cost = region_cost(first, last);
    scanned_ += cost;
    if (m.real_quick_ratio() < at_least || m.quick_ratio() < at_least) return 0;
    compared_ += cost;
    return m.ratio();
  }

  // Why nothing matched: the window of old_text's length most similar to it,
  // among those that share the most lines with it.
  std::string nearest() {
    if (lines_.empty()) return "old_text matches nothing: the file is empty";
    const std::size_t n = std::min(old_.size(), bodies_.size());
    Symbol top = 0;
    for (Symbol c : file_symbols_) top = std::max(top, c);
    for (Symbol c : old_symbols_) top = std::max(top, c);
    std::vector<std::uint32_t> wanted(top + 1), held(top + 1);
    for (Symbol c : old_symbols_) ++wanted[c];
    std::vector<std::pair<std::size_t, std::size_t>> shared;  // (lines in common, first line)
    std::size_t common = 0;
    for (std::size_t i = 0; i < file_symbols_.size(); ++i) {
      const Symbol in = file_symbols_[i];
      if (held[in]++ < wanted[in]) ++common;
      if (i >= n) {
        const Symbol out = file_symbols_[i - n];
        if (--held[out] < wanted[out]) --common;
      }
      if (i + 1 >= n) shared.emplace_back(common, i + 1 - n);
    }
    const std::size_t ranked = std::min<std::size_t>(8, shared.size());
    const auto better = [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    std::partial_sort(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(ranked), shared.end(), better);
    if (shared.front().first == 0 && by_chars_ && shared.size() * old_cost_ <= kFuzzyScanBudget) {
      // No line in common anywhere: rank by the characters the windows share.
      for (auto& [score, s] : shared) {
        char_matcher_.set_seq1(normalized(bodies_, s, s + n - 1));
        score = static_cast<std::size_t>(char_matcher_.quick_ratio() * 1e6);
      }
      std::partial_sort(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(ranked), shared.end(), better);
    }
    Region best{0, n - 1, -1.0};
    for (std::size_t k = 0; k < ranked; ++k) {
      const std::size_t s = shared[k].second;
      const double r = similarity(s, s + n - 1, 0.0);
      if (r > best.similarity) best = Region{s, s + n - 1, r};
    }
    std::string message = "old_text matches nothing in the file; the closest is " + lines_range(best) + " (" +
                          std::to_string(static_cast<int>(best.similarity * 100)) +
                          " % similar), which read:\n";
    for (std::size_t i = best.first; i <= best.last && i < best.first + kShownLines; ++i) {
      const std::string_view body = bodies_[i];
      if (body.size() <= kShownLineBytes) {
        message += body;
      } else {
        std::size_t cut = kShownLineBytes;  // not inside a UTF-8 sequence
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        message += body.substr(0, cut);
        message += " ...";
      }
      message += '\n';
    }
    if (best.last + 1 - best.first > kShownLines) message += "...\n";
    message += "Copy the lines to change exactly as the file has them into old_text.";
    return message;
  }

  std::string_view text_, old_text_, new_text_;
  std::vector<Line> lines_;
  std::string_view newline_;
  std::vector<std::string_view> bodies_, keys_;
  std::vector<std::string_view> old_, old_keys_;
  std::vector<Region> best_;  // the most similar region of each fuzzy place
  bool fuzzy_gave_up_ = false;
  std::size_t scanned_ = 0, compared_ = 0;  // by similarity(), in code points or lines

  LineInterner interner_;
  std::u32string file_symbols_, old_symbols_;  // the lines' keys, interned
  std::vector<std::size_t> key_offsets_;       // code units of the keys before each line, with their LFs
  bool by_chars_ = true;
  std::size_t old_cost_ = 0;
  SequenceMatcher char_matcher_{nullptr, false};
  SequenceMatcher line_matcher_{nullptr, false};
};

}  // namespace edit_matcher_impl

TextEditOutcome apply_text_edit(std::string_view text, std::string_view old_text, std::string_view new_text) {
  return edit_matcher_impl::EditMatcher(text, old_text, new_text).run();
}

}  // namespace tavrel
