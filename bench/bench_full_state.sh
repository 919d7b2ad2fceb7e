#!/usr/bin/env bash
# Full state of 500 nodes (~1 MB of text) to JSON text: ours against
# CPython's json.dumps (default separators, ensure_ascii) on the same document.
set -euo pipefail
build="${1:?usage: bench_full_state.sh <release build folder>}"
doc="$(mktemp)"
trap 'rm -f "$doc"' EXIT
"$build/bench/bench_full_state" --dump="$doc"
"$build/bench/bench_full_state" --benchmark_format=console
/usr/bin/python3 - "$doc" <<'PY'
import json, sys, time
doc = json.load(open(sys.argv[1]))
text = json.dumps(doc)
assert text == open(sys.argv[1]).read(), "Python writes a different text"
runs, start, cpu_start = 0, time.perf_counter(), time.process_time()
while time.perf_counter() - start < 2.0:
    json.dumps(doc)
    runs += 1
ms = (time.perf_counter() - start) / runs * 1000
cpu_ms = (time.process_time() - cpu_start) / runs * 1000
print(f"python json.dumps: {ms:.3f} ms per state, {cpu_ms:.3f} ms CPU ({len(text)} bytes, {runs} runs)")
PY
