#!/usr/bin/env bash
# The file provider's provide_context_items against a plain Python walk doing
# the same work, on one generated workspace (1,001 text files, 20,000 more in
# ignored folders), caches warm on both sides.
# Usage: bench/bench_context_files.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_context_files.sh <release build folder>}"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
cmake --build "$build" --target bench_context_files >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" "$here/bench_context_files_reference.py" gen "$work/ws"
"$python" "$here/bench_context_files_reference.py" time "$work/ws" >"$work/reference.json"
TAVREL_CONTEXT_BENCH_WORKSPACE="$work/ws" "$build/bench/bench_context_files" --benchmark_format=json \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

"$python" - "$work/ours.json" "$work/reference.json" <<'PY'
import json, sys
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
ours = bench["real_time"] * scale[bench["time_unit"]]
ref = json.load(open(sys.argv[2]))
print(f"{'':<24}{'items':>7}{'wall ms':>10}")
print(f"{'provide_context_items':<24}{int(bench['items']):>7}{ours*1000:>10.2f}")
print(f"{'Python os.walk (best)':<24}{ref['items']:>7}{ref['seconds']*1000:>10.2f}")
print(f"speed-up: {ref['seconds']/ours:.1f}x")
PY
