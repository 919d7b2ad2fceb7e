#pragma once
// Errors shared by every layer.

#include <stdexcept>

namespace tavrel {

// A base kind's operation that a kind does not provide.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tavrel
