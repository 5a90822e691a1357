#!/usr/bin/env bash
# Packs the build folder given as $1 into its Debian package (cpack, reusing
# what is built there), unpacks the package into a scratch root with dpkg -x and
# checks what a user would get from it: a package lintian finds no error or
# warning in, programs that run, completion scripts where the shells look for
# them, manual pages that man finds, and Depends naming every library the
# programs need, the ones they load only at run time included.
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# cpack packs what is built (with Ninja it builds nothing first), so it never
# relinks the programs under the feet of tests running beside this one.
if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
root=$scratch/root
dpkg-deb -x "$deb" "$root"

# lintian, as Debian checks a package: an error or a warning fails the test;
# the informational tags are shown.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/setup installs it)"
elif ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
  fail "lintian finds errors or warnings:"
  cat "$scratch/lintian.log" >&2
else
  cat "$scratch/lintian.log"
fi

# The programs run from the scratch root.
version=$("$root/usr/bin/ferrovane" --version) || fail "ferrovane --version exited $?"
[[ $version == *v[0-9]* ]] || fail "ferrovane --version printed: $version"
[ -x "$root/usr/bin/ferrovane-devserver" ] || fail "no /usr/bin/ferrovane-devserver"
"$root/usr/bin/ferrovane-devserver" --help >/dev/null 2>&1 || fail "ferrovane-devserver --help exited $?"

# Completion scripts in the shells' vendor folders, the same as the packed
# ferrovane prints them.
while read -r shell path; do
  if [ ! -f "$root$path" ]; then
    fail "no $shell completion script at $path"
  elif ! cmp -s "$root$path" <("$root/usr/bin/ferrovane" completion "$shell"); then
    fail "$path differs from 'ferrovane completion $shell'"
  fi
done <<'PATHS'
bash /usr/share/bash-completion/completions/ferrovane
zsh /usr/share/zsh/vendor-completions/_ferrovane
fish /usr/share/fish/vendor_completions.d/ferrovane.fish
PATHS
bash -n "$root/usr/share/bash-completion/completions/ferrovane" || fail "the bash completion script does not parse"

# Manual pages where man looks for them, compressed, one per command group
# beside ferrovane(1) and ferrovane-devserver(1): man finds and renders them,
# and groff formats them without a warning.
mandir=$root/usr/share/man
for page in ferrovane ferrovane-devserver ferrovane-project ferrovane-run; do
  [ -f "$mandir/man1/$page.1.gz" ] || fail "no manual page $page(1)"
done
found=$(MANPATH=$mandir man -w ferrovane 2>&1) || true
[[ $found == "$mandir/man1/ferrovane.1"* ]] || fail "man -w ferrovane found: $found"
rendered=$(MANPATH=$mandir MANWIDTH=100 man ferrovane 2>&1) || fail "man ferrovane exited $?"
for text in "GLOBAL OPTIONS" "--url" "ferrovane upload <file>" "EXIT STATUS" "ferrovane-run(1)"; do
  [[ $rendered == *"$text"* ]] || fail "man ferrovane does not show: $text"
done
rendered=$(MANWIDTH=100 man -l "$mandir/man1/ferrovane-report.1.gz" 2>&1) || fail "man -l ferrovane-report.1.gz exited $?"
[[ $rendered == *"ferrovane report download"*"--report-id"* ]] || fail "ferrovane-report(1) lacks report download"
rendered=$(MANWIDTH=100 man -l "$mandir/man1/ferrovane-devserver.1.gz" 2>&1) || fail "man -l ferrovane-devserver.1.gz exited $?"
[[ $rendered == *"--listen HOST:PORT"* ]] || fail "ferrovane-devserver(1) lacks its options"
for page in "$mandir"/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1) || fail "groff failed on $(basename "$page")"
  [ -z "$warnings" ] || fail "groff warns on $(basename "$page"): $warnings"
done

# Depends: the package of every library the programs are linked with, and the
# libraries loaded with dlopen (libcurl for every request, libsecret for the
# keychain, simdjson for every JSON document).
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
hasPackage() { [[ ", $depends," =~ [,\|]\ "$1"[\ ,] ]]; }
for lib in libcurl4 libcurl3-gnutls libsecret-1-0; do
  hasPackage "$lib" || fail "Depends lacks $lib"
done
[[ $depends == *"libcurl4 (>= 7.80) | libcurl3-gnutls (>= 7.80)"* ]] || fail "libcurl is not one alternative of 7.80 or later"
[[ ", $depends," =~ [,\|]\ libsimdjson[0-9]+[\ ,] ]] || fail "Depends lacks simdjson"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for program in ferrovane ferrovane-devserver; do
  for soname in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1) || true
    if [ -z "$owner" ]; then
      fail "$program needs $soname, which no installed package holds"
    elif ! hasPackage "$owner"; then
      fail "$program needs $soname of $owner, which Depends does not name"
    fi
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$deb"): installs and runs"
