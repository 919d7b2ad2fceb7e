#pragma once
// The engine's services as the server runs them: the concrete steps the
// engine creates, the default policy and the context providers.

#include "core/engine_services.h"

namespace tavrel {

EngineServices make_engine_services(PostHogLogger& telemetry);

}  // namespace tavrel
