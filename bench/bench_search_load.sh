#!/usr/bin/env bash
# /health while the context index works (a session start on 1,001 files of
# 1 MB, then 32 connections of worst-case searches on 10,000 documents) and
# the latency of allowed searches, against the server of a Release build.
# The workspaces (1.1 GB) go to a scratch folder in memory when there is one.
# Usage: bench/bench_search_load.sh <release build folder> [seconds]
set -euo pipefail
build="${1:?usage: bench/bench_search_load.sh <release build folder> [seconds]}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/bin/tavrel-server"
[ -x "$server" ] || { echo "no server binary at $server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
scratch="$(mktemp -d "$base/bench-search-load.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 "$here/search_load.py" "$server" "$scratch" "${2:-5}"
