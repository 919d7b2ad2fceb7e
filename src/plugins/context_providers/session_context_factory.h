#pragma once
// A session's context: the configuration's providers, then the highlighted
// code ("code") for the session's IDE, then the workspace files ("file"),
// held by a ContextManager.

#include "core/session_context.h"

namespace tavrel {

// Makes every new session build its context this way.
void install_context_providers();

}  // namespace tavrel
