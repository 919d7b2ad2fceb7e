#pragma once
// Text forms of a failure for logs, telemetry and the user.

#include <exception>
#include <string>

#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/stacktrace/stacktrace.hpp>

namespace tavrel {

// A stack trace carried by an exception from where it was thrown; attach it
// with throw_with_trace.
using traced_error = boost::error_info<struct traced_error_tag, boost::stacktrace::stacktrace>;

template <class E>
[[noreturn]] void throw_with_trace(const E& error) {
  throw boost::enable_error_info(error) << traced_error(boost::stacktrace::stacktrace());
}

// The error's kind (its demangled type), its message, the errors nested in it
// (std::throw_with_nested) and the stack trace it carries, if any, as lines
// joined by newlines:
//   std::runtime_error: outer message
//   Caused by: std::out_of_range: inner message
//   Stack trace (most recent call first):
//    0# ...
std::string format_exception(const std::exception_ptr& error);

// The error's message, or, when that is empty, "<kind>()". For logs and
// telemetry; the panel shows user_error_message.
std::string exception_title(const std::exception_ptr& error);

// What a user is shown of an error, in their words: never a C++ kind, stack
// frame or source location, which only logs and telemetry get.

// The error's message; a plain sentence when it has none or when the message
// is only the library's name for the failure ("std::bad_alloc", "stoi").
std::string user_error_message(const std::exception_ptr& error);

// The error's message and those of the errors nested in it, one a line:
//   Could not read the file
//   Caused by: index 7
// A script's error keeps the script's own trace (SelfDescribedError).
std::string user_error_text(const std::exception_ptr& error);

// The demangled type of the error.
std::string exception_kind(const std::exception_ptr& error);

// Whether the error is the aborting of an operation (a cancelled task).
bool is_cancellation(const std::exception_ptr& error);

}  // namespace tavrel
