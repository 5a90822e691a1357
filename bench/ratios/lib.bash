# Shared by the rows of bench/ratios (sourced, not a row itself: scripts/bench
# runs only *.sh).

# The reference every start-up is measured against: $BENCH_TMP/empty.
buildEmptyProgram() { printf 'int main(void) { return 0; }\n' | cc -O2 -x c - -o "$BENCH_TMP/empty"; }

# The mean time of the hyperfine export $1's command number $2 (from 0).
mean() { jq -r ".results[$2].mean" "$1"; }

# A table row: what, ours (s), reference (s), reference name, target.
row() {
  awk -v w="$1" -v a="$2" -v b="$3" -v r="$4" -v t="$5" \
    'BEGIN { printf "| %s | %.2f ms | %.2f ms (%s) | %.2fx | %s |\n", w, a * 1000, b * 1000, r, a / b, t }'
}

# Starts the development server on a random loopback port with a known token,
# sets `port`, `token` and `server` (its pid, stopped when the row ends) and
# waits until it answers.
startDevserver() {
  port=$((20000 + RANDOM % 20000))
  token=fv_pat_benchbenchbenchbenchbenchbench
  "$DEVSERVER_BIN" --listen "127.0.0.1:$port" --token "$token" --quiet >"$BENCH_TMP/devserver.log" 2>&1 &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
}
