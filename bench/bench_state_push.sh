#!/usr/bin/env bash
# Instructions per streamed piece of the state push (callgrind), for
# histories of 10 to 5,000 nodes of ~750 B: whole states, patches, and the
# bare Beast writer of the same bytes as whole states (goals: patches at
# 5,000 nodes within 1.5x of 10 nodes and under 2x the changed node's JSON
# in bytes; whole states within 3x of the bare writer at 200 nodes).
set -euo pipefail
build="${1:?usage: bench_state_push.sh <release build folder>}"
bench="$build/bench/bench_state_push"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
pieces=200
for nodes in 10 100 200 1000 5000; do
  for mode in full patch bare; do
    line=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.%p" "$bench" "$mode" "$nodes" "$pieces" 2>/dev/null)
    ir=$(grep -h "^totals:" "$out"/cg.* | awk '{print $2}' | sort -n | tail -1)
    rm -f "$out"/cg.*
    echo "$line instructions_per_piece=$((ir / pieces))"
  done
done
