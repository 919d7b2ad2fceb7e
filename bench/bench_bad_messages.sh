#!/usr/bin/env bash
# Floods of failing messages from the IDE and from the panel (bad_messages.py):
# the server's memory, what the panel receives, and how soon the next question
# is answered. Run twice: with the flood limit out of reach (every failure
# counted on one error node), then with the default limit (the peer is closed).
# Usage: bench/bench_bad_messages.sh <release build folder> [messages]
set -euo pipefail
build="${1:?usage: bench/bench_bad_messages.sh <release build folder> [messages]}"
messages="${2:-10000}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/bin/tavrel-server"
[ -x "$server" ] || { echo "no server binary at $server" >&2; exit 1; }

home="$(mktemp -d)"
pid=""
model_pid=""
cleanup() {
  for p in $pid $model_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

model_port="$(free_port)"
/usr/bin/python3 "$here/../e2e/standins/openai_server.py" --port "$model_port" >/dev/null 2>&1 &
model_pid=$!
wait_port "$model_port"

mkdir -p "$home/.tavrel"
printf 'from tavreldev import TavrelConfig\nconfig = TavrelConfig(allow_anonymous_telemetry=False)\n' \
  >"$home/.tavrel/config.py"

for limit in 1000000 default; do
  echo "-- bad message limit: $limit"
  port="$(free_port)"
  env=(HOME="$home" TAVREL_OPENAI_API_BASE="http://127.0.0.1:$model_port/v1")
  [ "$limit" = default ] || env+=(TAVREL_BAD_MESSAGE_LIMIT="$limit")
  env "${env[@]}" "$server" --port "$port" 2>/dev/null &
  pid=$!
  wait_port "$port"
  /usr/bin/python3 "$here/bad_messages.py" "$port" "$pid" "$messages"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
done
