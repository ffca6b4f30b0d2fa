#!/usr/bin/env bash
# The recorder page in the real program's window: a private display with a moving test window, a
# private sound server and session bus; the page lists the window from the real capture helper,
# shows its live preview, and stops the preview helper when another page is shown.
#   recorder_view.sh <bin dir> <output dir>
set -u
BIN=${1:?bin dir}
OUT=${2:?output dir}
source "$(dirname "$0")/app_lib.sh"
[ -n "${VARO_E2E_IN_BUS:-}" ] || rerun_private VARO_E2E_IN_BUS dbus-run-session -- bash "$0" "$@"
T=$VARO_E2E_TMP
WPID=
cleanup() {
  [ -n "$WPID" ] && kill "$WPID" 2>/dev/null || true
  app_cleanup
}
trap cleanup EXIT
mkdir -p "$OUT"
app_env
export TMPDIR=$T
start_display
unset PULSE_SERVER
start_sound
ffplay -hide_banner -loglevel quiet -window_title "varo-smoke-window" -f lavfi -i testsrc2=size=640x360:rate=30 >/dev/null 2>&1 & WPID=$!
wait_for_window '^varo-smoke-window$' 20 >/dev/null
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)

previews() {  # the preview helpers of this program
  local n=0 p
  for p in $(pgrep -f -- '--preview-stream' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "LOCALAPPDATA=$LOCALAPPDATA" && n=$((n + 1))
  done
  echo "$n"
}

start_app
check "main window" test -n "$(wait_for_window '^Varo Vodorez$' 10)"
wait_page main
js "document.querySelector('[data-nav=recorder]').click(); return true" >/dev/null
check "rail with the display" wait_js "document.querySelector('[data-source-kind=display]')" 30
check "the test window listed" wait_js "document.querySelector('[data-source-kind=window][aria-label=varo-smoke-window]')" 30
js "document.querySelector('[data-source-kind=window][aria-label=varo-smoke-window]').click(); return true" >/dev/null
check "live preview in the window" wait_js "document.querySelector('[data-canvas-caption]').textContent === '实时预览 · 8 fps'" 30
check "one preview helper" test "$(previews)" = 1
sleep 1
timeout 30 import -window root "$OUT/recorder-view.png"
check "screenshot not blank" test "$(convert "$OUT/recorder-view.png" -format %k info:)" -gt 50
echo "screenshot: $OUT/recorder-view.png"
js "document.querySelector('[data-nav=about]').click(); return true" >/dev/null
for _ in $(seq 100); do [ "$(previews)" = 0 ] && break; sleep 0.1; done
check "another page stops the preview helper" test "$(previews)" = 0
finish
