#!/usr/bin/env bash
# The video and player settings pages against the real game-configuration commands:
# `varo-vodorez --serve-ui` on loopback with a private user whose save folder holds a profile.cfg and
# a videoconfig.txt, Debian's chromium through playwright-core. Stops everything it started.
#   run-gamecfg-browser.sh <varo-vodorez> <artifacts dir>
set -euo pipefail
app=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
cleanup() {
  stop "$SPID"
  rm -rf "$T"
}
trap cleanup EXIT

private_user
# Stand-in games of tests running at the same time do not count as the game here.
export VARO_TEST_PROCESS_SCOPE=gamecfg-view-$$
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$USERPROFILE/Saved Games/Respawn/Varo"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/gamecfg-view" VARO_SAVE_DIR="$USERPROFILE/Saved Games/Respawn/Varo" VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/gamecfg-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "gamecfg views: ok"
