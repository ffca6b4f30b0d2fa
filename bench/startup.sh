#!/usr/bin/env bash
# Runs startup_bench on a private Xvfb display with openbox and its own session bus.
#   bash bench/startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARO_BENCH_IN_BUS:-}" ]; then
  export VARO_BENCH_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ XPID <&3
read -r DNUM <&3
export DISPLAY=:$DNUM
openbox >/dev/null 2>&1 & OPID=$!
trap 'kill $OPID $XPID 2>/dev/null' EXIT
sleep 0.5
build/bin/startup_bench build/bin/varo-vodorez build/bin/startup_reference "${1:-3}"
