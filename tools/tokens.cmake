# tavrel-tool: count-tokens, render.
target_sources(tavrel-tool PRIVATE tool_tokens.cpp)
