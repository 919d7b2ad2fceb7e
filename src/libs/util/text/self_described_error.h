#pragma once
// An error that gives its own full text form (a script's error with the
// script's trace); format_exception shows it instead of its C++ kind and
// message.

#include <string>

namespace tavrel {

class SelfDescribedError {
 public:
  virtual ~SelfDescribedError() = default;
  virtual std::string description() const = 0;
};

}  // namespace tavrel
