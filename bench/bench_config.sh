#!/usr/bin/env bash
# Loading a new session's configuration (the default template, interpreter
# already up; goal under 20 ms) and the embedded interpreter's one-time start
# (goal under 150 ms), each start in a fresh process. For scale: the start of
# a bare CPython process (python3 -c pass) on the same machine.
# Usage: bench/bench_config.sh <release build folder>
set -euo pipefail
build="${1:?usage: bench/bench_config.sh <release build folder>}"
cmake --build "$build" --target bench_config >/dev/null
bin="$build/bench/bench_config"

"$bin" --benchmark_filter=BM_LoadDefaultTemplate --benchmark_format=console 2>/dev/null | grep BM_

starts=()
for _ in 1 2 3 4 5; do
  starts+=("$("$bin" --benchmark_filter=BM_InterpreterStart --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_InterpreterStart/ {print $3}')")
done
printf 'interpreter start (ms), 5 fresh processes: %s\n' "${starts[*]}"

/usr/bin/python3 - <<'PY'
import subprocess, time
runs = []
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(["/usr/bin/python3.11", "-c", "pass"], check=True)
    runs.append((time.perf_counter() - start) * 1000)
print("python3.11 -c pass, whole process (ms): " + " ".join(f"{r:.1f}" for r in runs))
PY
