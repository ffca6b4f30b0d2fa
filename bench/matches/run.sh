#!/usr/bin/env bash
# Runs matches_bench with a private display on which ffplay shows the window "Varo Legends" (a
# summary screen for the capture pass, an in-match picture for automatic recording, the bench
# putting the summary on top of it), in private folders; stops everything it started.
#   bench/matches/run.sh <bin dir> [runs [seconds]]
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/../../tests/e2e/app_lib.sh"
FPID=
stop_ffplay() { [ -n "$FPID" ] && { kill "$FPID" 2>/dev/null; wait_job "$FPID" 5; }; FPID=; }
cleanup() { stop_ffplay; app_cleanup; rm -rf "$T"; }
trap cleanup EXIT
export HOME=$T/home LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_RUNTIME_DIR=$T/run VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_display || exit 1
"$BIN/gen-result-screen" --placement 3 --kda 5/3/12 --damage 1234 --time 12:34 -o "$T/summary.png"
"$BIN/gen-result-screen" --in-match --squads 14 --legend Wraith -o "$T/in-match.png"
show() {  # show <picture>: the only window "Varo Legends"
  stop_ffplay
  ffplay -hide_banner -loglevel error -noborder -left 0 -top 0 -window_title "Varo Legends" -loop 0 "$1" >"$T/ffplay.txt" 2>&1 & FPID=$!
  wait_for_window "^Varo Legends$" 20 >/dev/null || { echo "no ffplay window"; exit 1; }
}
show "$T/summary.png"
VARO_BENCH_SKIP_RECORDING=1 "$BIN/matches_bench" "${2:-5}"
show "$T/in-match.png"
VARO_BENCH_SUMMARY=$T/summary.png VARO_BENCH_ONLY_RECORDING=1 "$BIN/matches_bench" "${2:-5}" "${3:-60}"
