#!/usr/bin/env bash
# Start-up: the commands that do no request against an empty C program, and
# one request against curl -s --compressed of the same URL with the same
# headers, each family in one hyperfine run. Also peak RSS and page faults
# (/usr/bin/time), and what loading libcurl, and simdjson, alone cost.
#   FERROVANE_BEFORE=path/to/ferrovane   adds that build's figures (before/after tables)
set -euo pipefail
. "$(dirname "$0")/lib.bash"
: "${FERROVANE_BIN:?}" "${DEVSERVER_BIN:?}" "${BENCH_TMP:?}"
runs=${STARTUP_RUNS:-300}
warmup=${STARTUP_WARMUP:-30}

buildEmptyProgram
cat >"$BENCH_TMP/curl_load.c" <<'EOF'
#include <dlfcn.h>
int main(void) {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 1;
  int (*init)(long) = (int (*)(long))dlsym(lib, "curl_global_init");
  return init && init(3) == 0 ? 0 : 1;
}
EOF
cc -O2 "$BENCH_TMP/curl_load.c" -o "$BENCH_TMP/curl_load" -ldl
soname=$(objdump -p /usr/lib/x86_64-linux-gnu/libsimdjson.so | awk '/SONAME/ { print $2 }')
printf '#include <dlfcn.h>\nint main(void) { return dlopen("%s", RTLD_NOW | RTLD_LOCAL) ? 0 : 1; }\n' "$soname" |
  cc -O2 -x c - -o "$BENCH_TMP/simdjson_load" -ldl

# No configuration file, no token: nothing reaches a keychain or a server.
export FERROVANE_CONFIG=$BENCH_TMP/none/config.json
unset FERROVANE_URL FERROVANE_TOKEN

ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }

fv=$FERROVANE_BIN
bins=("$fv")
[ -n "${FERROVANE_BEFORE:-}" ] && bins+=("$FERROVANE_BEFORE")
tag() { [ "$1" = "$fv" ] && echo "" || echo " (before)"; }
starts=("--version" "--help" "project list --help" "completion bash")
cmds=("$BENCH_TMP/empty")
for bin in "${bins[@]}"; do
  for what in "${starts[@]}"; do cmds+=("$bin $what"); done
done
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$BENCH_TMP/start.json" "${cmds[@]}" >/dev/null
empty=$(mean "$BENCH_TMP/start.json" 0)
i=1
for bin in "${bins[@]}"; do
  for what in "${starts[@]}"; do
    row "ferrovane $what$(tag "$bin")" "$(mean "$BENCH_TMP/start.json" $i)" "$empty" "empty C program" "<= 2x"
    i=$((i + 1))
  done
done

# Peak RSS and page faults of one start each, and the libraries loaded at start.
for bin in "${bins[@]}"; do
  for what in "${starts[@]}"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f '%M %R' -o "$BENCH_TMP/time.txt" "$bin" $what >/dev/null
    read -r rss faults <"$BENCH_TMP/time.txt"
    echo "| ferrovane $what$(tag "$bin"): peak RSS, page faults | $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB, $faults | | | <= 4 MiB |"
  done
  needed=$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "| ferrovane$(tag "$bin"): libraries loaded at start | $needed | | | |"
done
/usr/bin/time -f '%M %R' -o "$BENCH_TMP/time.txt" "$BENCH_TMP/empty"
read -r rss faults <"$BENCH_TMP/time.txt"
echo "| empty C program: peak RSS, page faults | $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB, $faults | | | |"

# One request against the development server on loopback. ferrovane asks
# for a compressed answer (libcurl's Accept-Encoding: deflate, gzip, br,
# zstd), which the development server then compresses with brotli; the
# reference is curl -s --compressed, which sends that same header and
# decompresses, so both fetch the same answer. Plain curl -s (an answer sent
# as it is) is shown for reading. No keychain: the token comes from
# FERROVANE_TOKEN, as curl gets it on its command line.
startDevserver
export FERROVANE_URL=http://127.0.0.1:$port FERROVANE_TOKEN=$token FERROVANE_ALLOW_HTTP=1 FERROVANE_NO_VERSION_CHECK=1
cmds=("curl -s --compressed -H 'Authorization: Bearer $token' http://127.0.0.1:$port/api/v1/projects"
  "curl -s -H 'Authorization: Bearer $token' http://127.0.0.1:$port/api/v1/projects"
  "$BENCH_TMP/curl_load" "$BENCH_TMP/empty" "$BENCH_TMP/simdjson_load")
for bin in "${bins[@]}"; do cmds+=("$bin project list -o json"); done
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$BENCH_TMP/request.json" "${cmds[@]}" >/dev/null
curl_mean=$(mean "$BENCH_TMP/request.json" 0)
i=5
for bin in "${bins[@]}"; do
  row "ferrovane project list -o json$(tag "$bin")" "$(mean "$BENCH_TMP/request.json" $i)" "$curl_mean" \
    "curl -s --compressed" "<= 1.1x"
  row "ferrovane project list -o json$(tag "$bin")" "$(mean "$BENCH_TMP/request.json" $i)" \
    "$(mean "$BENCH_TMP/request.json" 1)" "curl -s, uncompressed answer" "for reading"
  i=$((i + 1))
done
row "loading libcurl (dlopen, global init)" "$(mean "$BENCH_TMP/request.json" 2)" \
  "$(mean "$BENCH_TMP/request.json" 3)" "empty C program" "for reading"
row "loading simdjson and the shared libstdc++ (dlopen)" "$(mean "$BENCH_TMP/request.json" 4)" \
  "$(mean "$BENCH_TMP/request.json" 3)" "empty C program" "for reading"

# The same request in interleaved rounds (bench/ratios/interleave.py: each
# round runs every command once, in a shuffled order, so load that comes and
# goes falls on all alike), medians; then through a relay that holds each
# answer 10 ms, as a server a little further away does: the fixed costs of
# both programs then weigh less.
median() { jq -r ".results[$2].median" "$1"; }
proxy=
python3 "$(dirname "$0")/delay_proxy.py" "$BENCH_TMP/proxy_port" "$port" 0.010 &
proxy=$!
trap 'kill $server $proxy 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$BENCH_TMP/proxy_port" ] && break; sleep 0.1; done
for where in direct relayed; do
  p=$port
  [ $where = relayed ] && p=$(cat "$BENCH_TMP/proxy_port")
  export FERROVANE_URL=http://127.0.0.1:$p
  cmds=()
  for bin in "${bins[@]}"; do cmds+=("$bin project list -o json"); done
  cmds+=("curl -s --compressed -H 'Authorization: Bearer $token' http://127.0.0.1:$p/api/v1/projects")
  python3 "$(dirname "$0")/interleave.py" --rounds "${INTERLEAVED_ROUNDS:-150}" \
    --export-json "$BENCH_TMP/interleaved-$where.json" "${cmds[@]}" >/dev/null
  i=0
  for bin in "${bins[@]}"; do
    what=$([ $where = direct ] && echo "interleaved" || echo "interleaved, answers held 10 ms")
    row "ferrovane project list -o json$(tag "$bin"), $what" "$(median "$BENCH_TMP/interleaved-$where.json" $i)" \
      "$(median "$BENCH_TMP/interleaved-$where.json" ${#bins[@]})" "curl -s --compressed" "<= 1.1x"
    i=$((i + 1))
  done
done
kill $proxy 2>/dev/null || true
export FERROVANE_URL=http://127.0.0.1:$port

/usr/bin/time -f '%M %R' -o "$BENCH_TMP/time.txt" "$fv" project list -o json >/dev/null
read -r rss faults <"$BENCH_TMP/time.txt"
echo "| ferrovane project list -o json: peak RSS, page faults | $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB, $faults | | | |"
kill $server 2>/dev/null || true
