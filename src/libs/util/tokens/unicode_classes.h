#pragma once
// Character classes of the token patterns as OpenAI's tokenizer sees them.
// PCRE2's own Unicode tables are older than those of OpenAI's tokenizer, so
// characters assigned since then would be split as unassigned ones. For each
// code point whose class differs, the generated tables (unicode_classes.cpp,
// written at build time by scripts/gen-unicode-classes.py) name a stand-in:
// a character PCRE2 classes as the newer version does, of the same UTF-8
// length, so that matching on the replaced text gives the same byte offsets.

#include <cstddef>
#include <cstdint>

namespace tavrel::unicode_classes {

// The Unicode version of the PCRE2 tables the stand-ins correct, and the
// version whose classes they give.
extern const char kBaseVersion[];
extern const char kTargetVersion[];

extern const std::uint16_t kBlockOf[0x110000 / 256];
extern const std::uint8_t kBlocks[][256];
extern const char32_t kStandIns[8][5];  // by group, then UTF-8 length

struct CodePointRange {
  char32_t first;
  char32_t last;
};
// Code points unassigned in the base version and assigned in the target one.
extern const CodePointRange kAssignedSinceBase[];
extern const std::size_t kAssignedSinceBaseCount;

// The character to match in place of `cp` (of UTF-8 length `length`), or 0
// when PCRE2 already classes `cp` as the target version does.
inline char32_t stand_in(char32_t cp, std::size_t length) {
  if (cp >= 0x110000) return 0;
  std::uint8_t g = kBlocks[kBlockOf[cp >> 8]][cp & 0xff];
  return g == 0 ? 0 : kStandIns[g - 1][length];
}

}  // namespace tavrel::unicode_classes
