# Sub-commands of the telemetry component: scrub.
target_sources(tavrel-tool PRIVATE tool_scrub.cpp)
