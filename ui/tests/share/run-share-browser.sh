#!/usr/bin/env bash
# The share view against the real share commands: serve-ui on loopback with the real capture helper
# on a private X display, Debian's chromium through playwright-core, the invite QR code read back
# from a screenshot with zbarimg. Stops everything it started.
#   run-share-browser.sh <bin dir> <stand-in tunnel program> <artifacts dir> <golden dir>
set -euo pipefail
bin=$1
tunnel=$2
artifacts=$3
golden=$4
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"

T=$(mktemp -d)
SPID= CPID=
source "$here/../../../tests/e2e/app_lib.sh"
cleanup() {
  [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true
  [ -n "$CPID" ] && kill "$CPID" 2>/dev/null || true
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT

app_env
export XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config XDG_CACHE_HOME=$T/xdg-cache TMPDIR=$T
mkdir -p "$HOME"
start_display
# Shares carry sound by default: give them a sound server of their own.
unset PULSE_SERVER
start_sound
# One window to list beside the display.
xclock -geometry 300x200+100+100 -title share-test-clock >/dev/null 2>&1 & CPID=$!

export VARO_SHARE_CAPTURE_EXE=$bin/lumo-capture
export VARO_SHARE_TUNNEL_EXE=$tunnel
export VARO_SHARE_TUNNEL_SHA256=$(sha256sum "$tunnel" | cut -d' ' -f1)
export VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)

start_server() { start_serve_ui "$bin/serve-ui"; }
run_node() {  # run_node <phase>
  if ! VARO_SHARE_PHASE=$1 node "$here/share-browser.test.mjs" "$web"; then
    echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
    echo "--- log"; tail -40 "$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log" 2>/dev/null || true
    exit 1
  fi
}

export VARO_ARTIFACTS="$artifacts/share-view"
export VARO_GOLDEN_DIR=$golden
export VARO_APP_LOG=$LOCALAPPDATA/com.varotoolkit.desktop/logs/varo-vodorez.log
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
start_server
run_node ready
# The same view on a machine where the tunnel component is still missing.
unset VARO_SHARE_TUNNEL_EXE VARO_SHARE_TUNNEL_SHA256
# Every download channel's host answers from a closed loopback port, so a download fails at once
# and nothing leaves the machine.
export VARO_TEST_HOST_MAP="varotoolkit.com=127.0.0.1:9,github.com=127.0.0.1:9,gh-proxy.com=127.0.0.1:9,ghfast.top=127.0.0.1:9"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
start_server
run_node missing
