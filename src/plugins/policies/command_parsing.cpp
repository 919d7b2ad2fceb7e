/*
 * Turns typed text into the step of a configured command. The text is split into a word and a
 * rest, the word is compared whole with "/" plus each command's name, and the first match in
 * configuration order decides. Custom commands go through the slash command parser as well, with
 * their prompt as its input.
 */
#include "plugins/policies/command_parsing.h"

#include <stdexcept>

#include "plugins/steps/startup_steps.h"

namespace tavrel {

std::pair<std::string, std::string> split_command(const std::string& input) {
  const std::size_t space = input.find(' ');
  if (space == std::string::npos) return {input, ""};
  // "/test a b" gives "/test" and "a b"; with two spaces after the word, the rest begins with a
  // space.
  return {input.substr(0, space), input.substr(space + 1)};
}

StepPtr parse_slash_command(const std::string& input, const TavrelConfig& config) {
  if (!input.starts_with("/")) return nullptr;
  auto [word, rest] = split_command(input);
  for (const auto& command : or_empty(config.slash_commands)) {
    if (!command || "/" + command->name != word) continue;
    if (!command->step) throw std::runtime_error("The slash command '" + word + "' names no step kind");
    Value::Object values;
    if (command->params) {
      for (const auto& [key, value] : *command->params) {
        // Refused because user_input is added below from the typed text, and the values would then
        // hold that key twice.
        if (key == "user_input")
          throw std::invalid_argument("Incorrect params used for slash command '" + word +
                                      "': user_input is what the user types after the command; params cannot set it");
        values.emplace_back(key, Value::from_json(value));
      }
    }
    values.emplace_back("user_input", Value(rest));
    try {
      return std::static_pointer_cast<Step>(command->step.kind->build(values));
    } catch (const ValidationError& e) {
      throw std::invalid_argument("Incorrect params used for slash command '" + word + "': " + e.what());
    }
  }
  return nullptr;
}

StepPtr parse_custom_command(const std::string& input, const TavrelConfig& config) {
  if (!input.starts_with("/")) return nullptr;
  auto [word, rest] = split_command(input);
  for (const auto& command : or_empty(config.custom_commands)) {
    if (!command || "/" + command->name != word) continue;
    // The prompt is parsed as if typed: "/name some text" builds the slash command "name", if
    // configured, with "some text" as its user_input.
    if (StepPtr step = parse_slash_command(command->prompt, config)) return step;
    auto step = std::make_shared<CustomCommandStep>();
    step->name = command->name;
    step->description = command->description;
    step->prompt = command->prompt;
    step->user_input = rest;
    step->slash_command = word;
    step->post_init();
    return step;
  }
  return nullptr;
}

}  // namespace tavrel
