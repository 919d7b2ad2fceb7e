#pragma once
// Code-point helpers for the diff and text utilities. Texts live as UTF-8 in
// memory; character counts and comparisons are in code points.

#include <string>
#include <string_view>

#include "libs/util/text.h"  // is_valid_utf8

namespace tavrel {

// Decodes UTF-8; each byte of a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
// Same, into a buffer the caller reuses (cleared first).
void decode_utf8_into(std::string_view utf8, std::u32string& out);

void append_code_point(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

// Whitespace as Python's str.isspace() sees it (Unicode categories Zs and the
// bidirectional classes WS, B, S).
bool is_python_space(char32_t c);

// Python's str.strip(), lstrip() and rstrip() without arguments.
std::u32string_view strip(std::u32string_view s);
std::u32string_view lstrip(std::u32string_view s);
std::u32string_view rstrip(std::u32string_view s);

// The same over UTF-8 text.
std::string_view strip_utf8(std::string_view s);
std::string_view lstrip_utf8(std::string_view s);
std::string_view rstrip_utf8(std::string_view s);
// Whether the text is empty or all whitespace (Python's s.strip() == "").
inline bool is_blank_utf8(std::string_view s) { return lstrip_utf8(s).empty(); }

}  // namespace tavrel
