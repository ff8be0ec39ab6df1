#!/bin/sh
# Builds the Debian packages of a built tree into a temporary folder, checks
# them with lintian (errors fail), checks what they hold and what they depend
# on, unpacks them into a temporary root and runs the installed programs.
# Usage: QUARBSL_VERSION=x.y.z.w check-package.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarbsl-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
main=$(ls "$tmp"/out/quarbsl_*.deb 2>/dev/null) || fail "no quarbsl package"
sim=$(ls "$tmp"/out/quarbsl-sim_*.deb 2>/dev/null) || fail "no quarbsl-sim package"

# lintian's errors fail the check; its warnings are printed for the reader.
lintian --fail-on error --tag-display-limit 0 "$main" "$sim" || fail "lintian reports errors"

dpkg-deb -c "$main" | awk '{print $NF}' >"$tmp/main.list"
dpkg-deb -c "$sim" | awk '{print $NF}' >"$tmp/sim.list"
for f in ./usr/bin/quarbsl ./usr/bin/quarbsl-cli \
         ./usr/share/man/man1/quarbsl.1.gz ./usr/share/man/man1/quarbsl-cli.1.gz \
         ./usr/share/applications/quarbsl.desktop \
         ./usr/share/icons/hicolor/48x48/apps/quarbsl.png \
         ./usr/share/icons/hicolor/scalable/apps/quarbsl.svg \
         ./usr/share/bash-completion/completions/quarbsl-cli \
         ./usr/share/doc/quarbsl/copyright ./usr/share/doc/quarbsl/json-events.md.gz \
         ./usr/share/doc/quarbsl/failures.md.gz; do
  grep -qx "$f" "$tmp/main.list" || fail "quarbsl lacks $f"
done
grep -qx ./usr/bin/quarbsl-sim "$tmp/sim.list" || fail "quarbsl-sim lacks its program"
grep -qx ./usr/bin/quarbsl-sim "$tmp/main.list" && fail "quarbsl holds the simulator"
depends=$(dpkg-deb -f "$main" Depends)
for lib in libc6 libqt6widgets6 libqt6network6 libudev1; do
  echo "$depends" | grep -q "$lib" || fail "quarbsl does not depend on $lib: $depends"
done

root="$tmp/root"
dpkg -x "$main" "$root"
dpkg -x "$sim" "$root"
bin="$root/usr/bin"
expect() {  # expect WHAT TEXT COMMAND...: the command succeeds and prints TEXT
  what=$1; text=$2; shift 2
  out=$("$@" 2>&1) || fail "$what failed: $out"
  printf '%s\n' "$out" | grep -qF -- "$text" || fail "$what does not print \"$text\": $out"
}
expect "quarbsl-cli --version" "quarbsl-cli $QUARBSL_VERSION" "$bin/quarbsl-cli" --version
expect "quarbsl-cli --version" "Communication protocol version" "$bin/quarbsl-cli" --version
expect "quarbsl-cli --help" "--work-folder DIR" "$bin/quarbsl-cli" --help
expect "quarbsl --version" "quarbsl $QUARBSL_VERSION" env -u DISPLAY "$bin/quarbsl" --version
expect "quarbsl --help" "-factory" env -u DISPLAY "$bin/quarbsl" --help
expect "quarbsl-sim --help" "--expect-image" "$bin/quarbsl-sim" --help

# A whole update by the installed programs: the simulator's port, the
# command line against it.
"$bin/quarbsl-sim" >"$tmp/sim.out" 2>&1 &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; rm -rf "$tmp"' EXIT
i=0
while [ ! -s "$tmp/sim.out" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
port=$(head -n 1 "$tmp/sim.out")
expect "the installed update" "Successfully updated firmware in" \
  "$bin/quarbsl-cli" --port "$port" --work-folder "$tmp/work"
echo "check-package: $(basename "$main") and $(basename "$sim") are sound"
