#!/usr/bin/env bash
# The live view of a followed run costs the gate nothing measurable: CPU time
# (user + system) and peak RSS of `run start --wait` under a pseudo-terminal
# (script), with the view and with --no-live-view, runs interleaved, medians
# of $RUNS (default 5). The run lasts about seven seconds (--speed 4) and is
# read every two. The figures come from the kernel's accounting of the
# process (wait4), in microseconds: /usr/bin/time counts in hundredths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
tmp=${BENCH_TMP:?}/live_view
mkdir -p "$tmp"

port=$((20000 + RANDOM % 20000))
token=fv_pat_benchbenchbenchbenchbenchbench
"$DEVSERVER_BIN" --listen "127.0.0.1:$port" --token "$token" --speed 4 --quiet >"$tmp/devserver.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
export FERROVANE_URL=http://127.0.0.1:$port FERROVANE_TOKEN=$token FERROVANE_ALLOW_HTTP=1
export FERROVANE_CONFIG=$tmp/none.json FERROVANE_NO_VERSION_CHECK=1 LANG=C.UTF-8 TERM=xterm-256color
first_id() { grep -m1 '"id":' | sed 's/.*"id": *"\([^"]*\)".*/\1/'; }
project=$("$FERROVANE_BIN" project list -o json | first_id)
scenario=$("$FERROVANE_BIN" scenario list --project-id "$project" -o json | first_id)
follow="$FERROVANE_BIN run start --project-id $project --scenario-id $scenario --virtual-users 5 -y --wait --poll 2s"

cat >"$tmp/rusage.py" <<'PY'
import os, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, _, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    out.write(f"{usage.ru_utime + usage.ru_stime:.6f} {usage.ru_maxrss}\n")
PY
# One followed run on a pseudo-terminal: "user+system seconds peak-KiB".
measure() {
  script -qec "python3 $tmp/rusage.py $tmp/usage $follow $1 >/dev/null" /dev/null >/dev/null || true
  cat "$tmp/usage"
}
: >"$tmp/with"
: >"$tmp/without"
for _ in $(seq "${RUNS:-5}"); do
  measure "" >>"$tmp/with"
  measure --no-live-view >>"$tmp/without"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_with=$(cut -d' ' -f1 "$tmp/with" | median)
cpu_without=$(cut -d' ' -f1 "$tmp/without" | median)
rss_with=$(cut -d' ' -f2 "$tmp/with" | median)
rss_without=$(cut -d' ' -f2 "$tmp/without" | median)
spread() { cut -d' ' -f"$2" "$1" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s..%s", lo, hi }'; }
awk -v a="$cpu_with" -v b="$cpu_without" -v sa="$(spread "$tmp/with" 1)" -v sb="$(spread "$tmp/without" 1)" \
  'BEGIN { printf "| followed run on a terminal, CPU time | %.1f ms (%s s) | %.1f ms (%s s, --no-live-view) | %.2fx | extra CPU under 1 ms a poll (4 small reads) |\n", a * 1000, sa, b * 1000, sb, (b > 0 ? a / b : 0) }'
awk -v a="$rss_with" -v b="$rss_without" \
  'BEGIN { printf "| followed run on a terminal, peak RSS | %.1f MiB | %.1f MiB (--no-live-view) | %.2fx | at most 1.05x |\n", a / 1024, b / 1024, a / b }'
