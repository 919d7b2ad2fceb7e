#!/usr/bin/env bash
# GET /health under load from wrk over loopback: the server of a Release build
# beside a one-route ASGI application on uvicorn, measured in the same run.
# Usage: bench/bench_health.sh <release build folder> [seconds] [connections]
set -euo pipefail
build="${1:?usage: bench/bench_health.sh <release build folder> [seconds] [connections]}"
seconds="${2:-5}"
connections="${3:-64}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/bin/tavrel-server"
[ -x "$server" ] || { echo "no server binary at $server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

home="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1
  for _ in $(seq 200); do
    if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
  return 1
}

cpu_ticks() {  # user + system time of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# Prints "<requests per second> <p99 latency in ms> <server CPU microseconds per
# request>". The CPU figure holds on a busy machine, where throughput also
# measures the neighbours.
measure() {
  local port=$1 pid=$2 out rps p99 total before after
  before="$(cpu_ticks "$pid")"
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/health" >"$home/wrk.txt"
  after="$(cpu_ticks "$pid")"
  out="$(cat "$home/wrk.txt")"
  if grep -q "Non-2xx" <<<"$out"; then echo "unexpected answers:" >&2; echo "$out" >&2; return 1; fi
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}' <<<"$out")"
  awk -v r="$rps" -v p="$p99" -v t="$total" -v c=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %s %.1f\n", r, p, c * 1e6 / hz / t }'
}

port="$(free_port)"
# The log goes to the temporary home; standard error is dropped, as a
# terminal would slow both servers alike.
HOME="$home" "$server" --port "$port" 2>/dev/null &
pids+=($!)
wait_listening "$port"
read -r ours_rps ours_p99 ours_cpu < <(measure "$port" "${pids[0]}")

ref_port="$(free_port)"
/usr/bin/python3 -m uvicorn --app-dir "$here" health_asgi:app --host 127.0.0.1 --port "$ref_port" \
  --log-level warning --no-access-log 2>/dev/null &
pids+=($!)
wait_listening "$ref_port"
read -r ref_rps ref_p99 ref_cpu < <(measure "$ref_port" "${pids[1]}")

printf '%-28s %12s %9s %15s\n' "GET /health, ${seconds}s, ${connections} conn" "requests/s" "p99 ms" "CPU us/request"
printf '%-28s %12s %9s %15s\n' "tavrel-server" "$ours_rps" "$ours_p99" "$ours_cpu"
printf '%-28s %12s %9s %15s\n' "uvicorn (one-route ASGI)" "$ref_rps" "$ref_p99" "$ref_cpu"
awk -v a="$ours_rps" -v b="$ref_rps" -v c="$ours_cpu" -v d="$ref_cpu" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
  'BEGIN { printf "ratio: %.1fx the requests/s of the reference (goal: at least 5x), %.1fx less CPU per request; load average %s on %d cores\n", a / b, d / c, load, '"$(nproc)"' }'
