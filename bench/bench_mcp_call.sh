#!/usr/bin/env bash
# The time one tools/call round trip to a stdio MCP server
# (@modelcontextprotocol/server-everything's echo) spends in Tavrel's client,
# beside a minimal client calling the same server program in the same run.
# Goal: under 1 ms added at p99.
# Usage: bench/bench_mcp_call.sh <release build folder> [calls]
set -euo pipefail
build="${1:?usage: bench/bench_mcp_call.sh <release build folder> [calls]}"
here="$(cd "$(dirname "$0")" && pwd)"
cmake --build "$build" --target bench_mcp_call >/dev/null
root="$(bash "$here/../scripts/fetch-mcp-servers.sh" "$build")"
"$build/bench/bench_mcp_call" "$root/node_modules/@modelcontextprotocol/server-everything/dist/index.js" "${2:-2000}"
