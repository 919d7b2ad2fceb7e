#pragma once
// The tags queries compiled into the program (generated from the grammars'
// packages and queries/ by the build): one entry per query file, several
// entries of one grammar in the order they are joined.

#include <cstddef>

namespace tavrel::repo_map {

struct EmbeddedText {
  const char* key;
  const char* text;
};

extern const EmbeddedText kTagsQueryTexts[];
extern const std::size_t kTagsQueryTexts_count;

}  // namespace tavrel::repo_map
