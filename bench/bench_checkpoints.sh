#!/usr/bin/env bash
# Checkpoints of a copy of this repository's sources: the first snapshot,
# one with nothing changed, one after a change, and a restore of one file.
# Usage: bench/bench_checkpoints.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_checkpoints.sh <release build folder>}"
cmake --build "$build" --target bench_checkpoints >/dev/null
"$build/bench/bench_checkpoints" --benchmark_counters_tabular=true
