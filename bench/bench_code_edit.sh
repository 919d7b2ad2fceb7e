#!/usr/bin/env bash
# The live diff of a code edit: 5,000-line file, 300-line range, 2,000 pieces.
# Usage: bench/bench_code_edit.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_code_edit.sh <release build folder>}"
cmake --build "$build" --target bench_code_edit >/dev/null
"$build/bench/bench_code_edit"
