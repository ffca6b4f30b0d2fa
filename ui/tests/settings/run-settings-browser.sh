#!/usr/bin/env bash
# The settings view against `varo-vodorez --serve-ui` with the real commands: the log upload goes
# to the fake log server in a network namespace of its own (only loopback exists); Debian's
# chromium through playwright-core. Stops everything it started.
#   run-settings-browser.sh <app> <bin dir> <artifacts dir>
set -euo pipefail
if [ -z "${VARO_SETTINGS_NETNS:-}" ]; then
  exec unshare -n env VARO_SETTINGS_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
app=$1
bin=$2
artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"

T=$(mktemp -d)
SPID= WPID=
# shellcheck source=../lib/serve_lib.sh
. "$here/../lib/serve_lib.sh"
cleanup() { stop "$SPID"; stop "$WPID"; rm -rf "$T"; }
trap cleanup EXIT

export LOCALAPPDATA=$T/local APPDATA=$T/roaming XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
export XDG_CACHE_HOME=$T/xdg-cache HOME=$T/home TMPDIR=$T XDG_RUNTIME_DIR=$T/run
unset DBUS_SESSION_BUS_ADDRESS VARO_TEST_RESOLVE VARO_LOG_UPLOAD_URL VARO_LOG_UPLOAD_TOKEN
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$HOME" "$T/run" "$T/fixtures" && chmod 700 "$T/run"

# A stored sign-in past the account gate; the account service is a dead loopback port.
dir=$LOCALAPPDATA/com.varotoolkit.desktop
mkdir -p "$dir/logs" && chmod 700 "$dir"
printf '%s' '{"token":"e2e-session","userId":1,"expiresAt":4102444800,"email":"e2e@example.com"}' >"$dir/account.json"
chmod 600 "$dir/account.json"
export VARO_TEST_RESOLVE="varotoolkit.com=127.0.0.1:9"
# What the uploaded tail must not give away.
cat >"$dir/logs/varo-vodorez.log" <<'LOG'
[2026-12-18 10:00:00.000] INFO  share        公网链接 https://quick-fox.trycloudflare.com/view?k=abc&x=1
[2026-12-18 10:00:01.000] INFO  share        viewer ?k=abc&x=1 saved to /home/alice/x
[2026-12-18 10:00:02.000] INFO  net          proxy http://u:p@10.0.0.2:8080 for alice.player@example.org
LOG

start_fakeworld "$bin" "$T/fixtures" logs.varotoolkit.com
export VARO_FW_HTTP=$FW_HTTP
export VARO_TEST_HOST_MAP="varotoolkit.com=127.0.0.1:9,logs.varotoolkit.com=127.0.0.1:$FW_HTTPS"
export VARO_TEST_CA_FILE=$T/ca/ca.pem
start_serve_ui "$app" --serve-ui
export VARO_ARTIFACTS="$artifacts/settings-view" VARO_APP_DIR=$dir
rm -rf "$VARO_ARTIFACTS"
mkdir -p "$VARO_ARTIFACTS"
if ! node "$here/settings-browser.test.mjs" "$web"; then
  echo "--- serve-ui stderr"; tail -40 "$T/serve-ui.err"
  exit 1
fi
echo "settings view: ok"
