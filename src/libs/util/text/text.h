#pragma once
// UTF-8 text as code points, and the two ways of cutting a text into lines.
//
// Text is UTF-8 in memory; every index and character count of the system is
// in code points. Each byte of a malformed sequence counts as one code point
// (U+FFFD when decoded).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed sequence at s[i], its code point in `cp`; 0 when
// malformed (overlong forms, surrogates, values past U+10FFFF, cut short).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, char32_t& cp);

// Number of code points of a UTF-8 text.
std::size_t cp_length(std::string_view s);
// Byte offset of code point `index` (the size of the text when past its end).
std::size_t cp_to_byte(std::string_view s, std::size_t index);
// The code points [start, end) of a text, clamped to it.
std::string_view cp_substr(std::string_view s, std::size_t start, std::size_t end);

// Decodes UTF-8; each byte of a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
// Same, into a buffer the caller reuses (cleared first).
void decode_utf8_into(std::string_view utf8, std::u32string& out);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// The text as Python's bytes.decode("utf-8", errors="replace") gives it: each
// maximal ill-formed subpart becomes one U+FFFD; valid text is unchanged.
std::string utf8_with_replacements(std::string_view bytes);

// The lines of a text: cut at LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028
// and U+2029; boundaries dropped; a boundary at the end starts no further
// line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view s);
// The same lines, each with its own boundary characters at its end.
std::vector<std::string_view> split_lines_keepends(std::string_view s);
// The LF pieces of a text: n LFs give n + 1 pieces; CRs stay in their piece.
std::vector<std::string_view> split_lf(std::string_view s);

std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace tavrel
