#pragma once

#include <exception>
#include <string>

namespace tavrel {

// The title shown to the user for a failed step.
std::string get_error_title(const std::exception_ptr& error);

}  // namespace tavrel
