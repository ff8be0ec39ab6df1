#!/bin/sh
# The main job: a whole firmware update of a simulated ORBIS 62 sensor
# (firmware 4.06) behind a simulated Sendra reader, with the image this
# updater carries. The simulator runs on a pseudo-terminal; quarbsl-cli talks
# to it as to a real comm port. Ends with the updater's success line and the
# simulator's comparison of its flash with the image.
#
# Usage: tools/demo.sh [BUILD_DIR]   (default: build, relative to the repository)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/demo-lib.sh"
BUILD=$(demo_build_dir "${1:-}" build)
CLI="$BUILD/src/app/quarbsl-cli"
SIM="$BUILD/sim/quarbsl-sim"
IMAGE="$ROOT/firmware/ORBIS62 4.06.txt"
WORKFOLDER="$BUILD/demo-work"

if [ ! -x "$CLI" ] || [ ! -x "$SIM" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja
  cmake --build "$BUILD" -j 2 --target quarbsl-cli quarbsl-sim
fi

start_sim --chain sendra,sensor --sensor-type 107 --sensor-version 406 --expect-image "$IMAGE"
echo "demo: simulated Sendra reader with an ORBIS 62 sensor (firmware 4.06) on $PORT"
run_updater "$WORKFOLDER"

# Stopping the simulator made it compare its flash with the image once more.
verdict=$(grep '^sim: flash ' "$DEMO_TMP/sim.out" | tail -n 1 || true)
grep '^sim: flash error' "$DEMO_TMP/sim.out" | sort -u || true
if [ -n "$verdict" ]; then
  echo "$verdict"
else
  echo "demo: the simulator reported no flash comparison" >&2
  [ "$status" -ne 0 ] || status=1
fi
echo "demo: the updater's log is in $WORKFOLDER"
case "$verdict" in
  "sim: flash equals image"*) ;;
  *) [ "$status" -ne 0 ] || status=1 ;;
esac
exit "$status"
