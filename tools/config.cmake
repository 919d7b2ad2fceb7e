# config-load and python: configuration scripts and tavreldev from the line loop.
target_sources(tavrel-tool PRIVATE tool_config.cpp)
