#!/usr/bin/env bash
# Streams 20,000 chat deltas from the OpenAI stand-in (e2e/standins) through
# OpenAI::stream_chat, and, in the same run, the same stream through a plain
# Python aiohttp client; reports processor time per delta of each (best of
# five runs) and the growth of our peak memory against the body's size.
# Usage: bench/bench_models.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_models.sh <release build folder>}"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
cmake --build "$build" --target bench_models >/dev/null
deltas=20000
runs=5

"$python" - "$here/../e2e" "$build/bench/bench_models" "$here/bench_models_reference.py" "$deltas" "$runs" <<'PY'
import json, subprocess, sys
sys.path.insert(0, sys.argv[1])
from standins import common
e2e, ours_bin, reference, deltas, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
with common.Running(e2e + "/standins/openai_server.py") as server:
    base = server.url + "/v1"
    # Every run takes one scripted reply of `deltas` content deltas (plus the final one).
    server.script([{"kind": "count", "count": deltas}] * runs)
    ours = json.loads(subprocess.run([ours_bin, base, str(deltas), str(runs)], check=True,
                                     capture_output=True, text=True).stdout)
    server.script([{"kind": "count", "count": deltas}] * runs)
    ref = json.loads(subprocess.run([sys.executable, reference, base, str(deltas), str(runs)], check=True,
                                    capture_output=True, text=True).stdout)
body_kib = deltas * len(b'data: {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": 0, '
                        b'"model": "gpt-4", "choices": [{"index": 0, "delta": {"content": "tok "}, '
                        b'"finish_reason": null}]}\r\n\r\n') / 1024
per_ours = ours["cpu_seconds"] / ours["deltas"] * 1e6
per_ref = ref["cpu_seconds"] / ref["deltas"] * 1e6
print(f"{'client':<28}{'deltas':>8}{'cpu (ms)':>10}{'us/delta':>10}")
print(f"{'tavrel OpenAI.stream_chat':<28}{ours['deltas']:>8}{ours['cpu_seconds']*1000:>10.1f}{per_ours:>10.2f}")
print(f"{'python aiohttp + json':<28}{ref['deltas']:>8}{ref['cpu_seconds']*1000:>10.1f}{per_ref:>10.2f}")
print(f"ratio: {per_ref / per_ours:.1f}x less CPU per delta")
print(f"body {body_kib:.0f} KiB; our peak memory grew {ours['peak_growth_kib']} KiB")
PY
