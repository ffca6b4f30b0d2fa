#!/usr/bin/env bash
# The crosshair page and the overlay page against the real crosshair commands:
# `varo-vodorez --serve-ui` on loopback with a private user, a stand-in "Windows" game process,
# Debian's chromium through playwright-core. Stops everything it started.
#   run-crosshair-browser.sh <varo-vodorez> <artifacts dir>
set -euo pipefail
app=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
GPID=
cleanup() {
  stop "$SPID"
  stop "$GPID"
  rm -rf "$T"
}
trap cleanup EXIT

private_user
# No display: the crosshair's threads must not reach a desktop this test did not start.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$USERPROFILE"
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

# A program run the way Wine runs one: its Windows path as its first argument.
bash -c "exec -a 'C:\\Games\\r5varo.exe' sleep 300" &
GPID=$!

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/crosshair-view" VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/crosshair-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "crosshair views: ok"
