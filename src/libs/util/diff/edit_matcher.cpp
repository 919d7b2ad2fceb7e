// The three levels of apply_text_edit. Lines are cut at LF only (a CR before
// it belongs to the line end): a file's line ends are LF or CR LF, and a
// U+2028 inside a string literal must not split a line of code.

#include "libs/util/diff/edit_matcher.h"

#include <algorithm>
#include <cstdint>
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

std::size_t line_number_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  return static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
}

struct Region {
  std::size_t first, last;  // 0-based, inclusive
  double similarity = 1.0;
};

std::string place_list(const std::vector<Region>& places, bool ranges) {
  std::string out = places.size() == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < places.size() && i < kListedPlaces; ++i) {
    if (i) out += ", ";
    out += std::to_string(places[i].first + 1);
    if (ranges && places[i].last != places[i].first) out += "-" + std::to_string(places[i].last + 1);
  }
  if (places.size() > kListedPlaces) out += " and " + std::to_string(places.size() - kListedPlaces) + " more";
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
    const long cols = static_cast<long>(indent_columns(indent, tab_)) + shift_;
    return render_indent(static_cast<std::size_t>(std::max(0L, cols)), tabs_, tab_) +
           std::string(line.substr(indent.size()));
  }

 private:
  bool active_ = false;
  bool tabs_ = false;
  std::size_t tab_ = 4;
  long shift_ = 0;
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
  }

  TextEditOutcome run() {
    if (old_text_.empty())
      return refuse(
          "old_text is empty: give the lines to replace, copied from the file (to create a file, write it whole)");
    if (auto done = exact()) return *std::move(done);
    if (auto done = by_lines(whitespace_places(), EditMatchLevel::Whitespace)) return *std::move(done);
    if (auto done = by_lines(fuzzy_places(), EditMatchLevel::Fuzzy)) return *std::move(done);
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
    std::vector<std::size_t> found;
    for (std::size_t at = text_.find(needle); at != std::string_view::npos; at = text_.find(needle, at + 1))
      found.push_back(at);
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
      std::vector<Region> places;
      for (std::size_t at : found) {
        const std::size_t line = line_number_at(text_, at) - 1;
        if (places.empty() || places.back().first != line) places.push_back({line, line});
      }
      return refuse("old_text matches " + std::to_string(found.size()) + " places (" + place_list(places, false) +
                    "); include more surrounding lines so it matches one");
    }
    TextEditOutcome out;
    out.applied = true;
    out.level = EditMatchLevel::Exact;
    out.text.reserve(text_.size() + new_text_.size());
    out.text.append(text_.substr(0, found[0]));
    out.text += exact_replacement(found[0]);
    out.text.append(text_.substr(found[0] + needle.size()));
    out.first_line = line_number_at(text_, found[0]);
    out.last_line = line_number_at(text_, found[0] + (needle.empty() ? 0 : needle.size() - 1));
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
    for (std::size_t s = 0; s + n <= keys_.size(); ++s) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = keys_[s + i] == old_keys_[i];
      if (same) places.push_back({s, s + n - 1});
    }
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
    SequenceMatcher matcher(nullptr, false);
    matcher.set_seq2(normalized(old_, 0, n - 1));
    std::vector<Region> candidates;
    for (std::size_t s = 0; s + 1 < keys_.size(); ++s) {
      if (keys_[s] != old_keys_.front()) continue;
      const std::size_t lo = s + std::max<std::size_t>(1, n > slack + 1 ? n - 1 - slack : 1);
      const std::size_t hi = std::min(keys_.size() - 1, s + n - 1 + slack);
      for (std::size_t e = lo; e <= hi; ++e) {
        if (keys_[e] != old_keys_.back()) continue;
        matcher.set_seq1(normalized(bodies_, s, e));
        if (matcher.real_quick_ratio() < kFuzzyThreshold || matcher.quick_ratio() < kFuzzyThreshold) continue;
        const double r = matcher.ratio();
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
                      " places once indentation and trailing spaces are ignored (" + place_list(places, false) +
                      "); include more surrounding lines so it matches one");
      return refuse("old_text matches no place exactly but resembles " + std::to_string(places.size()) + " places (" +
                    place_list(places, true) + "); include more surrounding lines, copied exactly, so it matches one");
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

  // Why nothing matched: the window of old_text's length most similar to it.
  std::string nearest() {
    if (lines_.empty()) return "old_text matches nothing: the file is empty";
    const std::size_t n = std::min(std::max<std::size_t>(old_.size(), 1), bodies_.size());
    SequenceMatcher matcher(nullptr, false);
    matcher.set_seq2(normalized(old_, 0, old_.size() - 1));
    // The cheap bound first, the real ratio for the few windows it ranks best.
    std::vector<std::pair<double, std::size_t>> bounds;
    for (std::size_t s = 0; s + n <= bodies_.size(); ++s) {
      matcher.set_seq1(normalized(bodies_, s, s + n - 1));
      bounds.emplace_back(matcher.quick_ratio(), s);
    }
    std::stable_sort(bounds.begin(), bounds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Region best{0, n - 1, -1.0};
    for (std::size_t k = 0; k < bounds.size() && k < 8; ++k) {
      const std::size_t s = bounds[k].second;
      matcher.set_seq1(normalized(bodies_, s, s + n - 1));
      const double r = matcher.ratio();
      if (r > best.similarity) best = Region{s, s + n - 1, r};
    }
    std::string message = "old_text matches nothing in the file; the closest is " + lines_range(best) + " (" +
                          std::to_string(static_cast<int>(best.similarity * 100)) +
                          " % similar), which read:\n";
    for (std::size_t i = best.first; i <= best.last && i < best.first + kShownLines; ++i) {
      message += bodies_[i];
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
};

}  // namespace edit_matcher_impl

TextEditOutcome apply_text_edit(std::string_view text, std::string_view old_text, std::string_view new_text) {
  return edit_matcher_impl::EditMatcher(text, old_text, new_text).run();
}

}  // namespace tavrel
