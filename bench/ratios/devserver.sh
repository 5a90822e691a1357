#!/usr/bin/env bash
# ferrovane-devserver requests per second (wrk, 2 threads, 8 connections, 3 s
# each): a read and a write with the SQLite state file (each write committed
# before its answer) beside the same server in memory, and reads while 32
# clients trickle their headers beside reads without them.
set -euo pipefail
if ! command -v wrk >/dev/null; then
  echo "| devserver requests/s | wrk is needed (apt-get install wrk) | | | |"
  exit 0
fi
token=fv_pat_bench
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# Starts a server with the given options; sets url.
serve() {
  local out=$BENCH_TMP/devserver-$RANDOM.out
  "$DEVSERVER_BIN" --listen 127.0.0.1:0 --token $token --quiet "$@" >"$out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q "listening on" "$out" && break; sleep 0.05; done
  url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$out")
}

rps() {
  wrk -t2 -c8 -d3s -H "Authorization: Bearer $token" "$@" | awk '/Requests\/sec/ { printf "%.0f", $2 }'
}

cat >"$BENCH_TMP/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA

row() {  # what, ours, reference, target
  awk -v w="$1" -v a="$2" -v b="$3" -v t="$4" \
    'BEGIN { printf "| %s | %d/s | %d/s | %.2f | %s |\n", w, a, b, (b > 0 ? a / b : 0), t }'
}

serve --state "$BENCH_TMP/state.db"
stored=$url
serve
memory=$url
project=$(curl -s -H "Authorization: Bearer $token" "$stored/_devserver/settings" |
  sed -n 's/.*"demoProjectId":"\([^"]*\)".*/\1/p')
memoryProject=$(curl -s -H "Authorization: Bearer $token" "$memory/_devserver/settings" |
  sed -n 's/.*"demoProjectId":"\([^"]*\)".*/\1/p')

read_stored=$(rps "$stored/api/v1/projects/$project")
read_memory=$(rps "$memory/api/v1/projects/$memoryProject")
row "devserver read (project.get), --state vs in memory" "$read_stored" "$read_memory" "≥ 0.8"
write_stored=$(rps -s "$BENCH_TMP/post.lua" "$stored/api/v1/projects")
write_memory=$(rps -s "$BENCH_TMP/post.lua" "$memory/api/v1/projects")
row "devserver write (project.create), --state vs in memory" "$write_stored" "$write_memory" "≥ 0.5"

# 32 connections that send a header byte every 100 ms and never finish.
port=${memory##*:}
fds=()
for _ in $(seq 32); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n' >&"$fd"
  fds+=("$fd")
done
(while :; do for fd in "${fds[@]}"; do printf 'X' >&"$fd" 2>/dev/null || true; done; sleep 0.1; done) &
pids+=($!)
read_slow=$(rps "$memory/api/v1/projects/$memoryProject")
row "devserver read with 32 clients trickling headers vs without" "$read_slow" "$read_memory" "≥ 0.8"
