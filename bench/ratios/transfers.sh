#!/usr/bin/env bash
# Upload and report download of 1 GiB on loopback against curl, on one canned
# server in the same run: throughput and peak RSS.
#   FERROVANE_BEFORE=path/to/ferrovane   adds that build's figures (before/after tables)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=${BENCH_TMP:?}/transfers
mkdir -p "$tmp"
file=$tmp/big.bin
truncate -s 1G "$file"  # sparse: the disk stays out of the figures
size=$(stat -c %s "$file")

python3 "$here/canned_server.py" "$tmp/port" --download "$file" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat "$tmp/port")
export FERROVANE_URL=$url FERROVANE_TOKEN=fv_bench FERROVANE_CONFIG=$tmp/none.json FERROVANE_NO_VERSION_CHECK=1
project=0b0f5c2e-8f7e-4a7c-9a1d-3c2b1a0f9e8d
report=5d41402a-bc4b-4a76-b971-9d911017c592
download=$url/api/v1/projects/$project/reports/$report/download?format=pdf

mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }  # KiB
rate() { python3 -c "print(f'{$size/1048576/$1:.0f} MiB/s')"; }
mib() { python3 -c "print(f'{$1/1024:.1f} MiB')"; }  # from KiB
row() { echo "| $1 | $2 | $3 | $4 | $5 |"; }

bins=("$FERROVANE_BIN")
[ -n "${FERROVANE_BEFORE:-}" ] && bins+=("$FERROVANE_BEFORE")
# Saving to a file also measures the disk; standard output to /dev/null
# measures the transfer alone.
up=("curl -sS -H Expect: -T $file $url/api/v1/uploads?filename=big.bin -o /dev/null")
down=("curl -sS -o $tmp/curl.pdf $download")
stdout=("curl -sS -o /dev/null $download")
for bin in "${bins[@]}"; do
  up+=("$bin upload $file")
  down+=("$bin report download --project-id $project --report-id $report --file $tmp/ours.pdf")
  stdout+=("$bin report download --project-id $project --report-id $report --file -")
done
# A download saves a new file, as one to the name the server gives always
# does: replacing a file costs ferrovane more than curl, because the old file
# stays whole until the new one is complete, while curl -o empties it first.
for kind in up down stdout; do
  eval "cmds=(\"\${$kind[@]}\")"
  prepare=()
  [ $kind = down ] && prepare=(--prepare "rm -f $tmp/curl.pdf $tmp/ours.pdf")
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" "${prepare[@]}" --export-json "$tmp/$kind.json" "${cmds[@]}" >/dev/null
done

for kind in up down stdout; do
  case $kind in
    up) name="upload 1 GiB" ;;
    down) name="report download 1 GiB to a file" ;;
    stdout) name="report download 1 GiB to standard output" ;;
  esac
  eval "cmds=(\"\${$kind[@]}\")"
  curl_s=$(mean "$tmp/$kind.json" 0)
  curl_kib=$(peak ${cmds[0]})
  for i in $(seq 1 $((${#cmds[@]} - 1))); do
    tag=$([ $i = 1 ] && echo "" || echo " (before)")
    s=$(mean "$tmp/$kind.json" "$i")
    kib=$(peak ${cmds[$i]})
    row "$name$tag: throughput" "$(rate "$s")" "curl $(rate "$curl_s")" "$(python3 -c "print(f'{$curl_s/$s:.2f}x')")" \
      ">= 1.0x"
    row "$name$tag: peak RSS" "$(mib "$kib")" "curl $(mib "$curl_kib")" "" "<= 12 MiB"
  done
done

