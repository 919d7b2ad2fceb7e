#pragma once
// Loading the session's configuration from ~/.tavrel/config.py.
//
// The script runs in the embedded interpreter (libs/python/interpreter.h) and
// leaves a TavrelConfig in its variable `config`. A broken file never stops a
// session: it gets the default configuration and a message in its history.

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/engine_services.h"
#include "core/history.h"
#include "core/step.h"

namespace tavrel {

// Where the recommended default config.py is published (shown to users whose
// file fails to load).
inline constexpr std::string_view DEFAULT_CONFIG_TEMPLATE_URL =
    "https://github.com/tavrel-dev/tavrel/blob/main/src/libs/constants/default_config.py.txt";

struct ConfigLoadFailure {
  std::string text;   // the error's text
  std::string trace;  // the error with its whole trace, lines joined by newlines
};

struct LoadedConfig {
  TavrelConfigPtr config;  // never null: the default configuration on failure
  std::optional<ConfigLoadFailure> failure;
};

// Runs the script at `path` (the user's config.py when not given, written
// from the default template when absent). Never throws for a broken file or
// script: the failure is returned beside the default configuration.
LoadedConfig read_config_file(std::optional<std::string> path = std::nullopt);

// The message step shown in the history for a failed load.
StepPtr invalid_config_step(const ConfigLoadFailure& failure, const EngineServices& services);

// The session's configuration: reads config.py; on failure logs the error and
// adds the inactive "Invalid Tavrel Config File" node (depth 0) to `history`.
TavrelConfigPtr load_config(History& history, const EngineServices& services);

}  // namespace tavrel
