#pragma once

#include <exception>
#include <string>

namespace tavrel {

// The title shown to the user for a failed step: the title of the failure's
// kind, else the error's message in the user's words (user_error_message).
std::string get_error_title(const std::exception_ptr& error);

// The same title as logs and telemetry record it: where the user is shown the
// error's message, the message as thrown (exception_title).
std::string get_error_log_title(const std::exception_ptr& error);

}  // namespace tavrel
