#!/usr/bin/env bash
# The MCP bridge relaying one 8 MiB tool result from a canned server, answered
# as JSON, as an event stream (of told and of untold length) and as JSON
# without escapes in the text: its peak RSS against the size of the
# result, and the call's time; and the bridge's RSS with no call.
#   FERROVANE_BEFORE=path/to/ferrovane   adds that build's figures (before/after tables)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=${BENCH_TMP:?}/mcp_relay
mkdir -p "$tmp"
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null || true' EXIT
export FERROVANE_TOKEN=fv_bench FERROVANE_CONFIG=$tmp/none.json FERROVANE_NO_VERSION_CHECK=1

bins=("$FERROVANE_BIN")
[ -n "${FERROVANE_BEFORE:-}" ] && bins+=("$FERROVANE_BEFORE")
# The canned text escapes a quote or a line end every few bytes (its answer is
# 1.2x the result); "plain" is a text without escapes, its answer the result's size.
python3 -c "
row = 'id 8c1d name checkout nightly status finished p95Ms 431.7; '
text = (row * ((8 << 20) // len(row) + 1))[: 8 << 20]
open('$tmp/plain.json', 'w').write('{\"content\":[{\"type\":\"text\",\"text\":\"' + text + '\"}],\"isError\":false}')"
for answer in json events chunked plain; do
  rm -f "$tmp/port"
  case $answer in
    json) kind=() ;;
    events) kind=(--mcp-events) ;;
    chunked) kind=(--mcp-events chunked) ;;
    plain) kind=(--mcp-result "$tmp/plain.json") ;;
  esac
  python3 "$here/canned_server.py" "$tmp/port" --mcp-bytes $((8 << 20)) "${kind[@]}" &
  pid=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  export FERROVANE_URL=http://127.0.0.1:$(cat "$tmp/port")
  for bin in "${bins[@]}"; do
    tag=$([ "$bin" = "$FERROVANE_BIN" ] && echo "" || echo " (before)")
    if [ $answer = json ]; then
      # What the bridge holds before any result: the part no result costs.
      read -r _ kib _ < <(python3 "$here/mcp_relay.py" "$bin" --no-call)
      echo "| mcp bridge, no call$tag: peak RSS | $(python3 -c "print(f'{$kib/1024:.1f}')") MiB | base | |"
    fi
    read -r bytes kib seconds < <(python3 "$here/mcp_relay.py" "$bin")
    echo "| mcp bridge, 8 MiB tool result as $answer$tag: peak RSS | $(python3 -c "print(f'{$kib/1024:.1f}')") MiB |" \
      "result $((bytes >> 20)) MiB (${seconds} s) | $(python3 -c "print(f'{$kib*1024/$bytes:.1f}x the result')") |" \
      "<= 3x the result |"
  done
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
done
