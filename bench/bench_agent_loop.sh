#!/usr/bin/env bash
# The agent loop's own cost per tool call (a model that answers at once)
# beside the tool alone; items_per_second gives calls per second.
# Usage: bench/bench_agent_loop.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_agent_loop.sh <release build folder>}"
cmake --build "$build" --target bench_agent_loop >/dev/null
HOME="$(mktemp -d)" "$build/bench/bench_agent_loop" --benchmark_format=console 2>/dev/null | grep BM_
