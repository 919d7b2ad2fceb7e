#!/usr/bin/env bash
# The embedded context index: fill (1,001 files of up to 2,000 characters, one
# transaction, and in the server's slices with their merge steps), fetch one
# item, search 10,000 documents (ten workspaces, one searched) with typed
# queries and with the longest allowed worst-case ones; against the goals
# fill < 30 ms, fetch < 0.2 ms, search p99 < 5 ms.
# Usage: bench/bench_context_index.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_context_index.sh <release build folder>}"
python=/usr/bin/python3
cmake --build "$build" --target bench_context_index >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_context_index" --benchmark_format=json --benchmark_out="$work/out.json" \
  --benchmark_out_format=json >/dev/null

"$python" - "$work/out.json" <<'PY'
import json, sys
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
rows = {b["name"].split("/iterations")[0].split("/real_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = rows[name]
    return b["real_time"] * scale[b["time_unit"]]
def cpu_ms(name):
    b = rows[name]
    return b["cpu_time"] * scale[b["time_unit"]]
# (what, wall ms, CPU ms of this thread, goal ms); on a busy machine the wall
# clock also counts other processes' turns, the CPU time does not.
changed = next(n for n in rows if n.startswith("BM_fill_changed/"))
many = next(n for n in rows if n.startswith("BM_fill_changed_many/"))
table = [
    ("fill, new workspace (median)", rows["BM_fill_new/0"]["median_ms"], rows["BM_fill_new/0"]["median_cpu_ms"], 30.0),
    ("  first fill in the process", rows["BM_fill_new/0"]["first_ms"], rows["BM_fill_new/0"]["first_cpu_ms"], None),
    ("  in slices (median)", rows["BM_fill_new/1"]["median_ms"], rows["BM_fill_new/1"]["median_cpu_ms"], None),
    ("  longest add slice", rows["BM_fill_new/1"]["longest_slice_ms"], rows["BM_fill_new/1"]["longest_add_cpu_ms"], 30.0),
    ("  longest merge step", None, rows["BM_fill_new/1"]["longest_merge_cpu_ms"], 30.0),
    ("fill, every file changed", ms(changed), cpu_ms(changed), 30.0),
    ("  longest add slice", None, rows[changed]["longest_add_cpu_ms"], 30.0),
    ("  longest merge step", None, rows[changed]["longest_merge_cpu_ms"], 30.0),
    ("  longest slice, 100 fills", rows[many]["longest_slice_ms"], rows[many]["longest_slice_cpu_ms"], 30.0),
    ("fill, files unchanged", ms("BM_fill_unchanged/0"), cpu_ms("BM_fill_unchanged/0"), 30.0),
    ("  in slices", ms("BM_fill_unchanged/1"), cpu_ms("BM_fill_unchanged/1"), 30.0),
    ("fetch one item", ms("BM_fetch"), cpu_ms("BM_fetch"), 0.2),
    ("search p50", rows["BM_search"]["p50_ms"], None, None),
    ("search p99", rows["BM_search"]["p99_ms"], rows["BM_search"]["p99_cpu_ms"], 5.0),
    ("search max", rows["BM_search"]["max_ms"], rows["BM_search"]["max_cpu_ms"], None),
    ("worst queries p50", rows["BM_search_worst/1"]["p50_ms"], None, None),
    ("worst queries p99", rows["BM_search_worst/1"]["p99_ms"], rows["BM_search_worst/1"]["p99_ms"], 5.0),
    ("worst queries max", rows["BM_search_worst/1"]["max_ms"], None, None),
    ("  without the budget p99", rows["BM_search_worst/0"]["p99_ms"], None, None),
    ("  without the budget max", rows["BM_search_worst/0"]["max_ms"], None, None),
]
print(f"{'':<30}{'wall ms':>10}{'cpu ms':>10}{'goal ms':>10}")
for name, wall, cpu, goal in table:
    cpu_text = "" if cpu is None else f"{cpu:10.3f}"
    goal_text = "" if goal is None else f"{goal:10.1f}"
    mark = "" if goal is None or cpu is None else ("  ok" if cpu < goal else "  OVER")
    wall_text = "" if wall is None else f"{wall:10.3f}"
    print(f"{name:<30}{wall_text:>10}{cpu_text:>10}{goal_text:>10}{mark}")
print(f"worst queries ending partial with the budget: {rows['BM_search_worst/1']['partial_share'] * 100:.0f}%")
print(f"page faults of the first fill: {rows['BM_fill_new/0']['first_page_faults']:.0f}")
print(f"file after 10 / 100 changed fills: {rows[changed]['file_kb'] / 1024:.1f} / {rows[many]['file_kb'] / 1024:.1f} MB")
PY
