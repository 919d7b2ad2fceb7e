#pragma once
// Errors shared by every layer.

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrel {

// A base kind's operation that a kind does not provide.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A failed system call: std::system_error for the current errno.
[[noreturn]] inline void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace tavrel
