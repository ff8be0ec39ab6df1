# Shared by the demo scripts (sourced, not run): the build folder, the
# simulator started in the background on a pseudo-terminal, and its cleanup.
# The sourcing script sets ROOT first.

# The build folder named by $1 (default $2), made absolute.
demo_build_dir() {
  case "${1:-$2}" in
    /*) echo "${1:-$2}" ;;
    *) echo "$ROOT/${1:-$2}" ;;
  esac
}

DEMO_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quarbsl-demo.XXXXXX")
SIM_PID=
stop_sim() {
  if [ -n "$SIM_PID" ]; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
  fi
}
demo_cleanup() {
  stop_sim
  rm -rf "$DEMO_TMP"
}
trap demo_cleanup EXIT
trap 'exit 130' INT TERM

# Starts the simulator with the given arguments; its output goes to
# $DEMO_TMP/sim.out and its port (its first line) into PORT.
start_sim() {
  "$SIM" "$@" >"$DEMO_TMP/sim.out" 2>&1 &
  SIM_PID=$!
  i=0
  while [ ! -s "$DEMO_TMP/sim.out" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$SIM_PID" 2>/dev/null; then
      echo "demo: the simulator did not start" >&2
      cat "$DEMO_TMP/sim.out" >&2
      exit 1
    fi
    sleep 0.1
  done
  PORT=$(head -n 1 "$DEMO_TMP/sim.out")
}

# Runs quarbsl-cli on PORT with the given working folder, then stops the
# simulator (which makes it report its end state); the updater's exit
# status goes into status.
run_updater() {
  echo "demo: quarbsl-cli --port $PORT --work-folder $1"
  echo
  status=0
  "$CLI" --port "$PORT" --work-folder "$1" || status=$?
  stop_sim
  echo
}
