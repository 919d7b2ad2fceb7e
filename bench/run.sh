#!/usr/bin/env bash
# Runs every benchmark script of this folder against a Release build folder.
set -euo pipefail
build="${1:?usage: bench/run.sh <release build folder>}"
here="$(cd "$(dirname "$0")" && pwd)"
for script in "$here"/bench_*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
