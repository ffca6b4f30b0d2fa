#!/usr/bin/env bash
# The colour filter page against the real colour commands: `varo-vodorez --serve-ui` on loopback with
# a private user, on a private Xvfb whose gamma ramp the test reads back, Debian's chromium through
# playwright-core. Stops everything it started.
#   run-color-browser.sh <varo-vodorez> <gamma-dump> <artifacts dir>
set -euo pipefail
app=$1
gamma_dump=$2
artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID= XPID= HPID=
cleanup() { exec 7>&- 2>/dev/null || true; stop "$SPID"; stop "$HPID"; stop "$XPID"; rm -rf "$T"; }
trap cleanup EXIT

private_user
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME"
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

start_xvfb "$T/display.number" -screen 0 1920x1080x24 -nolisten tcp -noreset || exit 1
export DISPLAY=:$DNUM
# The test starts from the identity ramp, laid by a client that stays connected (Xvfb answers a
# ramp reliably only while the client that set it is connected).
mkfifo "$T/hold.in"
"$gamma_dump" --set identity --hold <"$T/hold.in" >"$T/hold.out" 2>&1 &
HPID=$!
exec 7>"$T/hold.in"
for _ in $(seq 100); do grep -q '^set$' "$T/hold.out" && break; sleep 0.1; done

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/color-view" VARO_GAMMA_DUMP=$gamma_dump
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/color-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "colour view: ok"
