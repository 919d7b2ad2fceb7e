#!/usr/bin/env bash
# Memory a WebSocket keeps after one large message: N connections each send
# one message of M MiB, then stay idle; the server's resident memory before,
# at its peak and after.
# Usage: bench/bench_ws_memory.sh <release build folder> [connections] [MiB]
set -euo pipefail
build="${1:?usage: bench/bench_ws_memory.sh <release build folder> [connections] [MiB]}"
connections="${2:-40}"
mib="${3:-15}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/bin/tavrel-server"
[ -x "$server" ] || { echo "no server binary at $server" >&2; exit 1; }

home="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
HOME="$home" "$server" --port "$port" 2>/dev/null &
pid=$!
for _ in $(seq 200); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.05
done
/usr/bin/python3 "$here/ws_memory.py" "$port" "$pid" "$connections" "$mib"
