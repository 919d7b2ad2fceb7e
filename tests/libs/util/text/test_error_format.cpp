// The texts a user is shown of an error hold no C++ kind, frame or source
// location; the log's form keeps them.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "libs/util/text/error_format.h"
#include "libs/util/text/self_described_error.h"

namespace tavrel {
namespace {

// Carries two texts: the short what() and a longer description() from its second base.
// user_error_text must show the description, user_error_message only "boom".
struct ScriptFailure : std::runtime_error, SelfDescribedError {
  ScriptFailure() : std::runtime_error("boom") {}
  std::string description() const override {
    return "Traceback (most recent call last):\n  File \"config.py\", line 3\nValueError: boom";
  }
};

// Has an empty what(), so there is no text of its own to show.
struct Silent : std::exception {
  const char* what() const noexcept override { return ""; }
};

// Builds an error with a cause. throw_with_nested has to run inside the inner handler, because it
// attaches the exception being handled there; the outer handler then captures the pair.
std::exception_ptr nested_error() {
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Could not read the file"));
    }
  } catch (...) {
    // The pointer keeps the exception alive after the handler has ended.
    return std::current_exception();
  }
}

// The error has to be really thrown through throw_with_trace to pass through its wrapping. Its
// user texts must equal those of the plain error in the first case.
std::exception_ptr traced_error_ptr() {
  try {
    throw_with_trace(std::invalid_argument("Context provider with title file not found"));
  } catch (...) {
    return std::current_exception();
  }
}

TEST(UserErrorText, SaysWhatWentWrongWithoutCxxNames) {
  // Shown when an error has nothing fit for a user: an empty message, a thrown value that is no
  // std::exception, or the internal wording of a library routine.
  const std::string unexpected = "An unexpected error occurred in the Tavrel server.";
  struct Case {
    const char* label;
    std::exception_ptr error;
    std::string text;     // user_error_text
    std::string message;  // user_error_message
  };
  // The two texts differ in two rows: for a nested error the text lists the cause and the message
  // stops at the outermost error, and for a script's error the text is the full description. A
  // trailing bracket is cut only when it holds an error code and source location, so "[system:111
  // at ...]" goes while "[a: b]" stays.
  const std::vector<Case> cases = {
      {"plain", std::make_exception_ptr(std::invalid_argument("Context provider with title file not found")),
       "Context provider with title file not found", "Context provider with title file not found"},
      {"with a stack trace", traced_error_ptr(), "Context provider with title file not found",
       "Context provider with title file not found"},
      {"nested", nested_error(), "Could not read the file\nCaused by: index 7", "Could not read the file"},
      {"no message", std::make_exception_ptr(Silent()), unexpected, unexpected},
      {"not a std::exception", std::make_exception_ptr(42), unexpected, unexpected},
      {"the library's name only", std::make_exception_ptr(std::bad_alloc()), "The Tavrel server ran out of memory.",
       "The Tavrel server ran out of memory."},
      {"a library routine", std::make_exception_ptr(std::out_of_range("vector::_M_range_check: __n (which is 5)")),
       unexpected, unexpected},
      {"a system error",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused, "connect")),
       "connect: Connection refused", "connect: Connection refused"},
      {"a system error with where it was raised",
       std::make_exception_ptr(std::runtime_error(
           "connect: Connection refused [system:111 at /usr/include/boost/asio/impl.hpp:97:37 in function "
           "'void boost::asio::detail::throw_error()']")),
       "connect: Connection refused", "connect: Connection refused"},
      {"brackets of its own", std::make_exception_ptr(std::runtime_error("Expected [a: b]")), "Expected [a: b]",
       "Expected [a: b]"},
      {"a script's error", std::make_exception_ptr(ScriptFailure()),
       "Traceback (most recent call last):\n  File \"config.py\", line 3\nValueError: boom", "boom"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since several rows expect the same text.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(user_error_text(c.error), c.text);
    EXPECT_EQ(user_error_message(c.error), c.message);
  }
  // The log's forms are unchanged.
  EXPECT_EQ(format_exception(nested_error()),
            "std::runtime_error: Could not read the file\nCaused by: std::out_of_range: index 7");
  // The log names the type of a thrown value that is no std::exception, here int with nothing
  // between the parentheses, where the user sees only the general sentence.
  EXPECT_EQ(exception_title(std::make_exception_ptr(42)), "int()");
}

}  // namespace
}  // namespace tavrel
