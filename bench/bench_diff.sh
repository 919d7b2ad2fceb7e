#!/usr/bin/env bash
# Our sequence matcher against CPython's difflib, on the same seeded inputs in
# one run: opcodes of two 20 KB texts (code points), the ratio of 10,000 pairs
# of source lines, ndiff of two 2,000-line files with 5% changed lines.
# Usage: bench/bench_diff.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_diff.sh <release build folder>}"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
cmake --build "$build" --target bench_diff >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" "$here/bench_diff_reference.py" gen "$work"

TAVREL_DIFF_BENCH_INPUTS="$work" TAVREL_DIFF_BENCH_ANSWERS="$work/ours.json" \
  "$build/bench/bench_diff" --benchmark_format=json --benchmark_out="$work/ours_times.json" \
  --benchmark_out_format=json >/dev/null
"$python" "$here/bench_diff_reference.py" check "$work" "$work/ours.json"
"$python" "$here/bench_diff_reference.py" time "$work" >"$work/reference_times.json"

"$python" - "$work/ours_times.json" "$work/reference_times.json" <<'PY'
import json, sys
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Processor time on both sides (Python's best run, our mean per iteration).
ours = {b["name"].split("/")[0].removeprefix("BM_"): b["cpu_time"] * scale[b["time_unit"]]
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
ref = json.load(open(sys.argv[2]))
print(f"{'input':<20}{'tavrel (ms cpu)':>16}{'CPython (ms cpu)':>18}{'speed-up':>10}")
for name in ("opcodes_20k", "ratio_10k_pairs", "ndiff_2000_lines"):
    print(f"{name:<20}{ours[name]*1000:>16.3f}{ref[name]*1000:>18.3f}{ref[name]/ours[name]:>9.1f}x")
PY
