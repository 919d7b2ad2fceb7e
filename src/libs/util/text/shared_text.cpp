/*
 * Joins shared pieces in order, measuring them first to reserve the whole size at once; each
 * pointer must be non-null.
 */
#include "libs/util/text/shared_text.h"

namespace tavrel {

std::size_t joined_size(const SharedPieces& pieces) {
  std::size_t n = 0;
  for (const auto& piece : pieces) n += piece->size();
  return n;
}

std::string joined(const SharedPieces& pieces) {
  std::string out;
  out.reserve(joined_size(pieces));
  for (const auto& piece : pieces) out += *piece;
  return out;
}

}  // namespace tavrel
