#pragma once
// Sessions whose engine answers from a scripted model, for drivers that run
// the session servers outside a test fixture (the fuzz driver, benchmarks).

#include <memory>

#include "core/autopilot.h"
#include "server/session_manager.h"
#include "support/scripted_llm.h"

namespace tavrel::testing {

// Every new session loads a configuration with a scripted default model and
// no usage events.
inline void use_scripted_sessions(server::SessionManager& manager) {
  auto config = make_record<TavrelConfig>();
  config->allow_anonymous_telemetry = false;
  config->models = std::make_shared<Models>();
  config->models->default_ = std::make_shared<ScriptedLLM>();
  manager.set_autopilot_factory([config](IdePtr ide, TaskGroup& tasks, PostHogLogger& telemetry,
                                         std::shared_ptr<FullState> state) {
    auto autopilot = Autopilot::create(std::move(ide), tasks, telemetry, std::move(state));
    autopilot->config_loader = [config](History&) { return config; };
    return autopilot;
  });
}

}  // namespace tavrel::testing
