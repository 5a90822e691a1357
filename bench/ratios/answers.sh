#!/usr/bin/env bash
# Rendering of answers just under the 16 MiB cap, served by a canned server:
# `-o json` and the table against `jq -S .` on the same bytes (time), the
# table against `-o json`, and the peak RSS of each above the same command's
# on an empty answer, against the answer's size.
#   FERROVANE_BEFORE=path/to/ferrovane   adds that build's figures (before/after tables)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=${BENCH_TMP:?}/answers
mkdir -p "$tmp"
python3 "$here/make_answers.py" "$tmp" >/dev/null

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
export FERROVANE_TOKEN=fv_bench FERROVANE_CONFIG=$tmp/none.json FERROVANE_NO_VERSION_CHECK=1

mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }  # KiB
row() { echo "| $1 | $2 | $3 | $4 | $5 |"; }

# An empty answer: the base every peak is measured above.
printf '{}' >"$tmp/empty.json"
python3 "$here/canned_server.py" "$tmp/empty.port" --answer "$tmp/empty.json" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/empty.port" ] && break; sleep 0.1; done
empty_url=http://127.0.0.1:$(cat "$tmp/empty.port")

for answer in list nested strings; do
  file=$tmp/$answer.json
  python3 "$here/canned_server.py" "$tmp/$answer.port" --answer "$file" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/$answer.port" ] && break; sleep 0.1; done
  export FERROVANE_URL=http://127.0.0.1:$(cat "$tmp/$answer.port")
  size=$(stat -c %s "$file")
  mib=$(python3 -c "print(f'{$size/1048576:.1f}')")
  bins=("$FERROVANE_BIN")
  [ -n "${FERROVANE_BEFORE:-}" ] && bins+=("$FERROVANE_BEFORE")
  cmds=("jq -S . $file")
  for bin in "${bins[@]}"; do cmds+=("$bin project list -o json" "$bin project list"); done
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$tmp/$answer.json.out" "${cmds[@]}" >/dev/null
  jq_s=$(mean "$tmp/$answer.json.out" 0)
  jq_kib=$(peak jq -S . "$file")
  i=1
  for bin in "${bins[@]}"; do
    tag=$([ "$bin" = "$FERROVANE_BIN" ] && echo "" || echo " (before)")
    for form in json table; do
      s=$(mean "$tmp/$answer.json.out" $i)
      args=(project list)
      [ $form = json ] && args+=(-o json)
      kib=$(peak "$bin" "${args[@]}")
      row "$answer answer ($mib MiB), $form$tag: time" "$(printf '%.3f s' "$s")" "$(printf 'jq -S . %.3f s' "$jq_s")" \
        "$(python3 -c "print(f'{$jq_s/$s:.1f}x faster')")" ">= 10x faster"
      base_kib=$(FERROVANE_URL=$empty_url peak "$bin" "${args[@]}")
      row "$answer answer ($mib MiB), $form$tag: peak RSS above an empty answer's" "$(((kib - base_kib) / 1024)) MiB" \
        "answer $mib MiB (jq -S . $((jq_kib / 1024)) MiB in all)" \
        "$(python3 -c "print(f'{($kib-$base_kib)*1024/$size:.2f}x the answer')")" "<= 1.2x the answer"
      [ $form = json ] && json_s=$s
      [ $form = table ] && row "$answer answer ($mib MiB), table vs -o json$tag: time" "$(printf '%.3f s' "$s")" \
        "$(printf -- '-o json %.3f s' "$json_s")" "$(python3 -c "print(f'{$s/$json_s:.2f}x')")" "<= 1.2x"
      i=$((i + 1))
    done
  done
done
