#pragma once
// Sessions whose engine answers from a scripted model, for drivers that run
// the session servers outside a test fixture (the fuzz driver, benchmarks).

#include <memory>

#include "core/autopilot.h"
#include "server/session_manager.h"
#include "support/scripted_config.h"
#include "support/scripted_llm.h"

namespace tavrel::testing {

// Every new session loads a configuration with a scripted default model and
// no usage events.
inline void use_scripted_sessions(server::SessionManager& manager) {
  TavrelConfigPtr config = scripted_config(std::make_shared<ScriptedLLM>());
  manager.set_autopilot_factory([config](IdePtr ide, TaskGroup& tasks, const EngineServices& services,
                                         std::shared_ptr<FullState> state) {
    auto autopilot = Autopilot::create(std::move(ide), tasks, services, std::move(state));
    autopilot->config_loader = [config](History&) { return config; };
    return autopilot;
  });
}

}  // namespace tavrel::testing
