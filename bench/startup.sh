#!/usr/bin/env bash
# Runs startup_bench on a private Xvfb display with openbox and its own session bus, all ended
# when it finishes.
#   bash bench/startup.sh [runs] [<another varo-vodorez>...]
# Further builds of the program (say an older tree's build/bin/varo-vodorez) run in the same
# alternation, beside this tree's program and the bare window.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARO_BENCH_IN_BUS:-}" ]; then
  export VARO_BENCH_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
RUN=$(mktemp -d)
T=$RUN
source tests/e2e/app_lib.sh
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$RUN/display" >/dev/null 2>&1 & XPID=$!
OPID=
trap 'kill $OPID $XPID 2>/dev/null; rm -rf "$RUN"' EXIT
for _ in $(seq 100); do grep -q . "$RUN/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$RUN/display")
start_window_manager
RUNS=${1:-3}
shift || true
OTHERS=()
for p in "$@"; do OTHERS+=("$(realpath "$p")"); done
build/bin/startup_bench build/bin/varo-vodorez build/bin/startup_reference "$RUNS" "${OTHERS[@]}"
