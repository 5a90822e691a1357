#!/usr/bin/env bash
# Records what the program prints for --help on every command (root, groups,
# operations, fixed commands) and its three completion scripts, so a test can
# check that later builds print the same bytes:
#   tests/testdata/help/generate.sh build/test/ferrovane
# Writes pages.txt (one record per command: "=== <words> (<n> bytes)", a line
# end, then exactly n bytes of output) and completion.{bash,zsh,fish}.
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

run() {
  env -i FERROVANE_CONFIG=/nonexistent/ferrovane/config.json "$bin" "$@"
}

pages=$here/pages.txt
: >"$pages"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Visits a command given by its words: records its help page, then visits
# every command its page lists.
visit() {
  run "$@" --help >"$out"
  printf '=== %s (%d bytes)\n' "$*" "$(wc -c <"$out")" >>"$pages"
  cat "$out" >>"$pages"
  local children
  children=$(awk '/^Available Commands:/{on=1; next} on && /^  [^ ]/{print $1; next} on{exit}' "$out")
  local child
  for child in $children; do
    visit "$@" "$child"
  done
}
visit

for shell in bash zsh fish; do
  run completion "$shell" >"$here/completion.$shell"
done
