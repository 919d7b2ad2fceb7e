#pragma once
// A text kept as consecutive shared pieces, so that the pieces it shares
// with other texts are never copied until someone needs it whole.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

using SharedPieces = std::vector<std::shared_ptr<const std::string>>;

std::size_t joined_size(const SharedPieces& pieces);
std::string joined(const SharedPieces& pieces);

}  // namespace tavrel
