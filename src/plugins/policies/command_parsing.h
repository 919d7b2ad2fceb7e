#pragma once
// Recognising the commands a user types: "/word rest of the input".

#include <string>
#include <utility>

#include "core/config.h"
#include "core/step.h"

namespace tavrel {

// The command word (before the first space; the whole input when there is
// none) and the rest (after that space, unchanged). Only the space separates:
// "/test\nmore" is one word.
std::pair<std::string, std::string> split_command(const std::string& input);

// The step of the configured slash command the input names, built with the
// command's params plus "user_input" = the rest; null when the input names
// none. A step kind that refuses those values fails with "Incorrect params
// used for slash command '<word>': <error>".
StepPtr parse_slash_command(const std::string& input, const TavrelConfig& config);

// The step of the configured custom command the input names, or null: the
// step of a slash command when the command's prompt is one, otherwise a
// CustomCommandStep.
StepPtr parse_custom_command(const std::string& input, const TavrelConfig& config);

}  // namespace tavrel
