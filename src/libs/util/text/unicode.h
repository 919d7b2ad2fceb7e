#pragma once
// Code-point helpers for the diff and text utilities. Texts live as UTF-8 in
// memory; character counts and comparisons are in code points.

#include <string>
#include <string_view>

#include "libs/util/text/text.h"  // decoding and encoding UTF-8

namespace tavrel {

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
