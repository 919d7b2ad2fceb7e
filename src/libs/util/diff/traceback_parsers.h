#pragma once
// Recognising a traceback in the output of a command the user ran.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::string_view PYTHON_TRACEBACK_PREFIX = "Traceback (most recent call last):";

// The last Python traceback (or SyntaxError report) of the output, if any.
std::optional<std::string> get_python_traceback(std::string_view output);
// The output from the first line of a JavaScript error ("Name: message"
// followed by an "at ..." line) to its end, if any.
std::optional<std::string> get_javascript_traceback(std::string_view output);

}  // namespace tavrel
