#!/usr/bin/env bash
# Shell completion: writing the three scripts against an empty C program, and
# the round trip of one TAB on --project-id (the program asks the development
# server for the projects) against curl -s of the same list with the same
# header, each family in one hyperfine run.
set -euo pipefail
. "$(dirname "$0")/lib.bash"
: "${FERROVANE_BIN:?}" "${DEVSERVER_BIN:?}" "${BENCH_TMP:?}"
runs=${COMPLETION_RUNS:-300}
warmup=${COMPLETION_WARMUP:-30}

buildEmptyProgram
export FERROVANE_CONFIG=$BENCH_TMP/none/config.json
unset FERROVANE_URL FERROVANE_TOKEN


fv=$FERROVANE_BIN
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$BENCH_TMP/scripts.json" \
  "$BENCH_TMP/empty" "$fv completion bash" "$fv completion zsh" "$fv completion fish" >/dev/null
empty=$(mean "$BENCH_TMP/scripts.json" 0)
i=1
for shell in bash zsh fish; do
  row "ferrovane completion $shell" "$(mean "$BENCH_TMP/scripts.json" $i)" "$empty" "empty C program" "<= 2x"
  i=$((i + 1))
done

startDevserver
export FERROVANE_URL=http://127.0.0.1:$port FERROVANE_TOKEN=$token FERROVANE_ALLOW_HTTP=1
# The words bash hands over for `ferrovane project get --project-id <TAB>`.
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$BENCH_TMP/tab.json" \
  "curl -s -H 'Authorization: Bearer $token' http://127.0.0.1:$port/api/v1/projects" \
  "$fv __complete project get --project-id ''" >/dev/null
row "TAB on --project-id (__complete, devserver)" "$(mean "$BENCH_TMP/tab.json" 1)" \
  "$(mean "$BENCH_TMP/tab.json" 0)" "curl -s" "feels instant: < 50 ms"
kill $server 2>/dev/null || true
