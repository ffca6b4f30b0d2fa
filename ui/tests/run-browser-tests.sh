#!/usr/bin/env bash
# Runs the browser tests of the web UI: starts serve-ui on loopback with private app folders, drives
# Debian's chromium through playwright-core, stops everything again.
#   run-browser-tests.sh <serve-ui binary> <artifacts dir>
set -euo pipefail
serve_ui=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../web"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config"
export XDG_CACHE_HOME="$work/xdg-cache" HOME="$work/home" TMPDIR="$work" XDG_RUNTIME_DIR="$work/run"
# No session bus: the protected store keeps its key in the private folder, never in the user's keyring.
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME"
source "$here/../../tests/e2e/app_lib.sh"
seed_account

"$serve_ui" 127.0.0.1:0 --fixtures "$here/browser/fixtures.json" >"$work/serve-ui.out" 2>"$work/serve-ui.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^VARO_SERVE_UI ' "$work/serve-ui.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve-ui.err" >&2; exit 1; }
  sleep 0.1
done
line=$(grep -m1 '^VARO_SERVE_UI ' "$work/serve-ui.out") || { echo "serve-ui did not start" >&2; exit 1; }

export VARO_SERVE_UI="${line#VARO_SERVE_UI }"
export VARO_ARTIFACTS="$artifacts/webui"
export VARO_APP_LOCAL="$LOCALAPPDATA"
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
node "$here/browser/webui.test.mjs" "$web"
