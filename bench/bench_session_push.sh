#!/usr/bin/env bash
# The panel's state pushes over a WebSocket on 127.0.0.1, the panel in
# another process: a history of 200 nodes, a step streaming model pieces, the
# full state pushed after every piece.
#   1. paced like a fast model, 100 pieces a second for 10 s, into a 150 KB
#      and a 1.5 MB state (goals: server CPU per piece under 0.15 ms at 150 KB,
#      p99 piece to frame under 5 ms at both);
#   2. unpaced, 2,000 pieces into a 1.5 MB state (goal: the final state within
#      20 ms of the last piece);
#   3. a panel that stops reading while its session streams 5,000 pieces into
#      a 1.5 MB state, beside a session with a reading panel (goals: RSS grows
#      by less than 3 states, the stream finishes, the other p99 under 5 ms).
# The panel reads frames off the socket itself; TAVREL_BENCH_PANEL=beast has
# it read with Beast's client, whose own per-byte work is in the latency.
set -euo pipefail
build="${1:?usage: bench_session_push.sh <release build folder>}"
bench="$build/bench/bench_session_push"
"$bench" paced 150000 1000 100
"$bench" paced 1500000 1000 100
"$bench" unpaced 1500000 2000
# A run that cannot finish is stopped rather than left hanging.
timeout 200 "$bench" stuck 1500000 5000 || echo "stuck: did not finish within 200 s"
