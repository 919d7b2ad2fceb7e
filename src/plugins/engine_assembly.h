#pragma once
// The engine's services as the server runs them: the concrete steps the
// engine creates, the default policy and the context providers.

#include "core/engine_services.h"

namespace tavrel {

class ContextIndex;

// `embedded_index` (may be null) outlives the services.
EngineServices make_engine_services(PostHogLogger& telemetry, ContextIndex* embedded_index);

}  // namespace tavrel
