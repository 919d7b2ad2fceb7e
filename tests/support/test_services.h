#pragma once
// The engine's services as tests use them: the server's own steps, with no
// default policy and no context providers, so a test sees only the steps it
// runs. A test that wants either sets it before creating its autopilots.

#include "core/engine_services.h"
#include "plugins/engine_assembly.h"

namespace tavrel::testing {

inline EngineServices engine_services_without_policy(PostHogLogger& telemetry) {
  EngineServices services = make_engine_services(telemetry, nullptr);
  services.default_policy = {};
  services.session_context = {};
  return services;
}

}  // namespace tavrel::testing
