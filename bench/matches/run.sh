#!/usr/bin/env bash
# Runs matches_bench with a private display on which ffplay shows a summary screen as the window
# "Varo Legends", in private folders; stops everything it started.
#   bench/matches/run.sh <bin dir> [runs]
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/../../tests/e2e/app_lib.sh"
FPID=
cleanup() { [ -n "$FPID" ] && { kill "$FPID" 2>/dev/null; wait_job "$FPID" 5; }; app_cleanup; rm -rf "$T"; }
trap cleanup EXIT
export HOME=$T/home LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_RUNTIME_DIR=$T/run VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_display || exit 1
"$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 -o "$T/summary.png"
ffplay -hide_banner -loglevel error -noborder -left 0 -top 0 -window_title "Varo Legends" -loop 0 "$T/summary.png" >"$T/ffplay.txt" 2>&1 & FPID=$!
wait_for_window "^Varo Legends$" 20 >/dev/null || { echo "no ffplay window"; exit 1; }
"$BIN/matches_bench" "${2:-5}"
