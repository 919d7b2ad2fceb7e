#!/usr/bin/env bash
# Our scrubber against Python's re applying the same 18 patterns, on the same
# seeded 5 MB corpus in one run; then our times on 256 KB texts where the
# patterns backtrack most (Python needs minutes to hours on those).
# Usage: bench/bench_scrub.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_scrub.sh <release build folder>}"
here="$(cd "$(dirname "$0")" && pwd)"
tests="$here/../tests/libs/util/telemetry"
python=/usr/bin/python3
cmake --build "$build" --target bench_scrub >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" - "$tests" "$work/corpus.jsonl" <<'PY'
import json, random, sys
sys.path.insert(0, sys.argv[1])
import pii_corpus
r = random.Random(5)
size = 0
with open(sys.argv[2], "w") as out:
    while size < 5 * 1024 * 1024:
        line = pii_corpus.line(r)
        size += len(line.encode())
        out.write(json.dumps(line) + "\n")
PY

TAVREL_SCRUB_CORPUS="$work/corpus.jsonl" "$build/bench/bench_scrub" --benchmark_format=json \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

"$python" - "$tests" "$work/corpus.jsonl" "$work/ours.json" <<'PY'
import json, sys, time
sys.path.insert(0, sys.argv[1])
import pii_reference
lines = [json.loads(l) for l in open(sys.argv[2])]
mb = sum(len(l.encode()) for l in lines) / 1e6
best = float("inf")
for _ in range(2):
    start = time.process_time()
    for l in lines:
        pii_reference.clean_pii_from_str(l)
    best = min(best, time.process_time() - start)
ours = {b["name"]: b for b in json.load(open(sys.argv[3]))["benchmarks"]}
corpus = ours["BM_corpus/min_time:2.000"]
ours_mbs = corpus["bytes_per_second"] / 1e6
print(f"corpus: {mb:.2f} MB, {len(lines)} lines (processor time)")
print(f"  tavrel      {ours_mbs:8.2f} MB/s")
print(f"  Python re   {mb / best:8.2f} MB/s")
print(f"  speed-up    {ours_mbs / (mb / best):8.1f}x")
print("long texts (256 KB), tavrel only:")
for name, b in ours.items():
    if name.startswith("BM_long/"):
        print(f"  {name.removeprefix('BM_long/'):<16}{b['cpu_time']:10.1f} {b['time_unit']}")
PY
