#pragma once
// A session's context: the configuration's providers, then the highlighted
// code ("code") for the session's IDE, then the workspace files ("file"),
// held by a ContextManager.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/session_context.h"

namespace tavrel {

class ContextIndex;

// Sessions whose items go to `embedded_index` (may be null; else it
// outlives every session) besides the search engine.
SessionContextFactory session_context_factory(ContextIndex* embedded_index);

boost::asio::awaitable<SessionContextPtr> build_session_context(const TavrelConfig& config,
                                                                std::shared_ptr<AbstractIdeProtocolServer> ide,
                                                                ContextIndex* embedded_index);

}  // namespace tavrel
