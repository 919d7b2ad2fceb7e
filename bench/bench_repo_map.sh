#!/usr/bin/env bash
# The repository map: cold indexing of a workspace (this repository unless
# TAVREL_BENCH_WORKSPACE names another) beside bare tree-sitter parsing plus
# the tags query of the same files, in one run; a re-index after one file
# changed; a map for a focus file within 1,024 tokens.
#   bash bench/bench_repo_map.sh <release build folder>
set -euo pipefail
build="$(cd "${1:?usage: bench_repo_map.sh <release build folder>}" && pwd)"
cmake --build "$build" --target bench_repo_map >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_repo_map" --benchmark_out="$work/out.json" --benchmark_out_format=json >/dev/null 2>"$work/err" ||
  { cat "$work/err" >&2; exit 1; }
python3 - "$work/out.json" <<'PY'
import json, sys
b = {x["name"].split("/")[0]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
cold, bare = b["cold_index"], b["bare_parse_and_query"]
print(f"cold index: {cold['real_time']:.0f} ms for {int(cold['files'])} files ({int(cold['parsed'])} parsed)")
print(f"bare parse + tags query: {bare['real_time']:.0f} ms for {int(bare['code_files'])} code files, {int(bare['lines'])} lines")
print(f"overhead: {cold['real_time'] / bare['real_time']:.2f}x the bare figure (goal: at most 1.4x)")
r = b["reindex_one_changed"]
print(f"re-index after one file changed (2,000 files): {r['real_time']:.1f} ms (goal: under 50 ms)")
m = b["map_for_focus_file"]
print(f"map for a focus file: {m['real_time']:.1f} ms ({m['rank_ms']:.1f} ms of it ranking), {int(m['tokens'])} tokens of {int(m['files'])} files")
PY
