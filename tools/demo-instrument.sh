#!/bin/sh
# The instrument product: builds the updater for LumoZ loggers carrying the
# stand-in logger image (made by the firmware generator, named by the
# file-name rules: "LumoZ 2.05.txt", type 3, version 2.05), starts a
# simulated LumoZ logger at firmware 2.04 on a pseudo-terminal and updates
# it with quarbsl-cli. Ends with the updater's success line and the
# simulator's word on the flash, the settings, the clock and the data.
#
# Usage: tools/demo-instrument.sh [BUILD_DIR]   (default: build-instrument)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/demo-lib.sh"
BUILD=$(demo_build_dir "${1:-}" build-instrument)
IMAGE="$ROOT/firmware/LumoZ 2.05.txt"
CLI="$BUILD/src/app/quarbsl-cli"
SIM="$BUILD/sim/quarbsl-sim"
WORKFOLDER="$BUILD/demo-work"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARBSL_PRODUCT=instrument \
  -DQUARBSL_FIRMWARE_FILE="$IMAGE" -DQUARBSL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j 2 --target quarbsl-cli quarbsl-sim

start_sim --chain logger --kind LUMOZ --version 2.04 --site "Upper Meadow" --serial LZ-2044913 \
  --restart-scale 0.25 --expect-image "$IMAGE" --report-state "$DEMO_TMP/state.txt"
echo "demo: simulated LumoZ logger (firmware 2.04) on $PORT"
run_updater "$WORKFOLDER"
# The simulator's end state, written when it stopped.
cat "$DEMO_TMP/state.txt" 2>/dev/null || true
for expected in "sim: flash equals image" "sim: settings as at start" "sim: clock within a second of local time" \
  "sim: data erased"; do
  if ! grep -q "^$expected" "$DEMO_TMP/state.txt" 2>/dev/null; then
    echo "demo: the simulator did not confirm \"$expected\"" >&2
    [ "$status" -ne 0 ] || status=1
  fi
done
echo "demo: the updater's log is in $WORKFOLDER"
exit "$status"
