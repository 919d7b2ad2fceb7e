#pragma once
// The configuration engine and session tests run with: `llm` in the default
// slot and no usage events.

#include <memory>

#include "core/config.h"
#include "libs/llm/llm.h"

namespace tavrel::testing {

inline TavrelConfigPtr scripted_config(LLMPtr llm) {
  auto config = make_record<TavrelConfig>();
  config->models = std::make_shared<Models>();
  config->models->default_ = std::move(llm);
  config->allow_anonymous_telemetry = false;
  return config;
}

}  // namespace tavrel::testing
