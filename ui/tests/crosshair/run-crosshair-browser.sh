#!/usr/bin/env bash
# The crosshair page and the overlay page against the real crosshair commands:
# `varo-vodorez --serve-ui` on loopback with a private user, a stand-in "Windows" game process,
# Debian's chromium through playwright-core. Stops everything it started.
#   run-crosshair-browser.sh <varo-vodorez> <artifacts dir>
set -euo pipefail
app=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"

T=$(mktemp -d)
SPID=
GPID=
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$SPID"
  stop "$GPID"
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/run" && chmod 700 "$T/run"
export LOCALAPPDATA=$T/local APPDATA=$T/roaming HOME=$T/home USERPROFILE=$T/profile XDG_RUNTIME_DIR=$T/run TMPDIR=$T
export XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config XDG_CACHE_HOME=$T/xdg-cache
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus
# No display: the crosshair's threads must not reach a desktop this test did not start.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$USERPROFILE"
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

# A program run the way Wine runs one: its Windows path as its first argument.
bash -c "exec -a 'C:\\Games\\r5varo.exe' sleep 300" &
GPID=$!

"$app" --serve-ui 127.0.0.1:0 >"$T/serve-ui.out" 2>"$T/serve-ui.err" &
SPID=$!
for _ in $(seq 100); do
  grep -q '^VARO_SERVE_UI ' "$T/serve-ui.out" && break
  kill -0 "$SPID" 2>/dev/null || { cat "$T/serve-ui.err" >&2; exit 1; }
  sleep 0.1
done
line=$(grep -m1 '^VARO_SERVE_UI ' "$T/serve-ui.out") || { echo "serve-ui did not start" >&2; exit 1; }
export VARO_SERVE_UI="${line#VARO_SERVE_UI }" VARO_ARTIFACTS="$artifacts/crosshair-view" VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/crosshair-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "crosshair views: ok"
