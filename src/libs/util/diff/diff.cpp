/*
 * Applies one FileEdit to a text, and derives the chain of edits that leads from one text to
 * another. The second job leans on the first: each pass compares the working text with the target,
 * turns the first difference into an edit and applies it, so the next pass measures positions in
 * the text that edit left. Results are joined with LF, whatever line breaks went in.
 */
#include "libs/util/diff/diff.h"

#include <stdexcept>

#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace {

// Negative positions count as 0; cast directly, -1 would become a huge index.
std::size_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::size_t>(v); }

// Every line boundary of the text (CR LF, CR, VT, FF, ...) as one LF.
std::string with_lf_line_ends(std::string_view text) {
  // Both splits must break at the same places, since they are paired by index; a piece longer than
  // its bare twin had a line break. "a\r\nb" gives "a\nb".
  const std::vector<std::string_view> with_ends = split_lines_keepends(text);
  const std::vector<std::string_view> bare = split_lines(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < bare.size(); ++i) {
    out.append(bare[i]);
    if (with_ends[i].size() != bare[i].size()) out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string apply_edit_to_str(std::string_view s, const FileEdit& edit) {
  std::vector<std::string_view> lines = split_lines(s);
  // A final LF leaves an empty last line, so position (1, 0) of "a\n" exists and rejoining
  // restores the break.
  if (!s.empty() && s.back() == '\n') lines.emplace_back();
  if (lines.empty()) lines.emplace_back();
  const std::size_t count = lines.size();

  const std::size_t start_line = non_negative(edit.range.start.line);
  const std::size_t start_char = non_negative(edit.range.start.character);
  std::size_t end_line = non_negative(edit.range.end.line);
  std::size_t end_char = non_negative(edit.range.end.character);
  // A range ending at the start of the line after the last runs to the end of the text.
  if (end_line == count && end_char == 0) {
    end_line = count - 1;
    end_char = cp_length(lines.back());
  }

  // With "ab\ncd", range (0, 1)-(1, 1) and replacement "X" this builds "a" + "X" + "d". The clamps
  // keep a line number past the end from indexing out of bounds.
  std::string middle(cp_substr(lines[std::min(count - 1, start_line)], 0, start_char));
  middle += edit.replacement;
  middle += cp_substr(lines[std::min(count - 1, end_line)], end_char, std::string_view::npos);

  // The middle keeps all its line breaks, a final one included: the IDE,
  // applying the same edit, keeps them too, and the texts must stay equal.
  std::string out;
  out.reserve(s.size() + edit.replacement.size());
  for (std::size_t i = 0; i < std::min(start_line, count); ++i) out.append(lines[i]).push_back('\n');
  out += with_lf_line_ends(middle);
  // The LF goes in front, so no break is added after the last line.
  for (std::size_t i = end_line + 1; i < count; ++i) out.append("\n").append(lines[i]);
  return out;
}

std::vector<FileEditPtr> calculate_diff2(const std::string& filepath, std::string_view original,
                                         std::string_view updated) {
  std::vector<FileEditPtr> edits;
  std::string working(original);
  const std::u32string target = decode_utf8(updated);
  std::u32string current;
  int passes = 0;
  while (working != updated) {
    decode_utf8_into(working, current);
    const Opcode* change = nullptr;
    const std::vector<Opcode> ops = opcodes_of(current, target);
    for (const Opcode& op : ops) {
      if (op.tag != OpTag::Equal) {
        change = &op;
        break;
      }
    }
    // Equal code points but unequal bytes give no opcode to act on, and change would be null
    // below.
    if (!change) throw std::runtime_error("the texts differ only in bytes that are not UTF-8 text");
    const std::string inserted = encode_utf8(std::u32string_view(target).substr(change->j1, change->j2 - change->j1));
    FileEditPtr edit;
    switch (change->tag) {
      case OpTag::Delete:
        edit = FileEdit::from_deletion(filepath, Range::from_indices(working, change->i1, change->i2));
        break;
      case OpTag::Insert:
        edit = FileEdit::from_insertion(filepath, Position::from_index(working, change->i1), inserted);
        break;
      default:
        edit = std::make_shared<FileEdit>(filepath, Range::from_indices(working, change->i1, change->i2), inserted);
        break;
    }
    edits.push_back(edit);
    working = apply_edit_to_str(working, *edit);
    if (++passes > 1000) throw std::runtime_error("Max iterations reached");
  }
  return edits;
}

}  // namespace tavrel
