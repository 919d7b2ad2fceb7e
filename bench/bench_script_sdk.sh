#!/usr/bin/env bash
# One SDK call awaited by a script step beside the same call from a C++ step
# (an operation that answers at once, so the difference is the script's
# overhead per call; goal under 20 µs).
# Usage: bench/bench_script_sdk.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_script_sdk.sh <release build folder>}"
cmake --build "$build" --target bench_script_sdk >/dev/null
HOME="$(mktemp -d)" "$build/bench/bench_script_sdk" --benchmark_format=console 2>/dev/null | grep BM_
