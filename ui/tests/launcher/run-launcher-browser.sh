#!/usr/bin/env bash
# The launch page against the real launcher commands:
# `varo-vodorez --serve-ui` on loopback with a private user whose Steam tree is a fake one (found
# through ~/.steam/root) and whose URL opener records what it is given; Debian's chromium through
# playwright-core. Stops everything it started, the stand-in Steam client included.
#   run-launcher-browser.sh <varo-vodorez> <artifacts dir> <fake-steam>
set -euo pipefail
app=$1
artifacts=$2
fake_steam=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve_lib.sh"
web="$here/../../web"

T=$(mktemp -d)
SPID=
stop_client() {  # the stand-in Steam client a case may have left running
  local pid
  pid=$(cat "$T/Steam/steam.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  stop_client
  stop "$SPID"
  rm -rf "$T"
}
trap cleanup EXIT

private_user
# Stand-in games of tests running at the same time do not count as the game here.
export VARO_TEST_PROCESS_SCOPE=launcher-view-$$
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$USERPROFILE/Saved Games/Respawn/Varo"
# Past the account gate with a stored sign-in (its service is a dead loopback port).
source "$(dirname "$0")/../../../tests/e2e/app_lib.sh"
seed_account
# A fake Steam tree: one account, the user's own option "-high", the game in the library; its
# URL opener records what it is given in $T/opened. The EA app is installed without the game.
steam=$("$fake_steam" tree "$T" --user-options -high --home "$HOME")
mkdir -p "$T/ea-app" "$T/ea-game" "$T/not-a-game"
touch "$T/ea-game/r5varo_dx12.exe"
reg=$LOCALAPPDATA/com.varotoolkit.desktop/registry
mkdir -p "$reg"
printf '{"software\\\\electronic arts\\\\ea desktop":{"installlocation":{"name":"InstallLocation","type":"REG_SZ","data":"%s"}}}' \
  "$T/ea-app" >"$reg/hklm.json"
export PATH="$T/bin:$PATH"

start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/launcher-view" VARO_STEAM=$steam VARO_TMP=$T
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/launcher-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "launcher view: ok"
