// The default configuration template shipped with the server loads with the
// kinds of this build, and defines every command the system tells users about.

#include <gtest/gtest.h>

#include <set>

#include "core/config_loader.h"

using namespace tavrel;

TEST(DefaultConfigTemplate, LoadsAndDefinesTheCommandsUsersAreToldAbout) {
  // The copy the build placed beside the executables.
  LoadedConfig loaded = read_config_file(std::string(TAVREL_BINARY_DIR) + "/constants/default_config.py.txt");
  ASSERT_FALSE(loaded.failure) << loaded.failure->trace;
  const TavrelConfig& config = *loaded.config;

  std::set<std::string> commands;
  for (const auto& c : or_empty(config.custom_commands)) commands.insert(c->name);
  for (const auto& c : or_empty(config.slash_commands)) commands.insert(c->name);
  // The default custom command's "/config", the welcome texts' "/help" and "/comment". ("/edit" is the
  // default policy's own, not the template's.)
  for (const char* word : {"test", "config", "help", "comment"}) EXPECT_TRUE(commands.count(word)) << word;

  auto defaults = default_custom_command();
  const auto& test_command = *or_empty(config.custom_commands).front();
  EXPECT_EQ(test_command.name, defaults->name);
  EXPECT_EQ(test_command.description, defaults->description);
  EXPECT_EQ(test_command.prompt, defaults->prompt);
  EXPECT_EQ(config.temperature, 0.5);
  EXPECT_EQ(config.allow_anonymous_telemetry, true);
}
