#!/usr/bin/env bash
# One session, the panel attached: 2,000 streamed pieces into a history of 200
# nodes, each pushed as a full state over a WebSocket on 127.0.0.1.
set -euo pipefail
build="${1:?usage: bench_session_push.sh <release build folder>}"
"$build/bench/bench_session_push" 2000 200
