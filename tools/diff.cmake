# Sub-commands of the diff component: opcodes, ratio, ndiff, diff2.
target_sources(tavrel-tool PRIVATE tool_diff.cpp)
